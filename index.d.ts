// Type declarations of the quorlin add-on: end-to-end encryption of call media
// frames with keys from an MLS (RFC 9420, ciphersuite 0x0002) group that the
// call's signalling server drives as external sender.
//
// Conventions of every member:
// - User and channel identifiers are decimal strings of unsigned 64-bit
//   numbers: an optional "+", ASCII digits, at most "18446744073709551615".
//   Results are written in shortest form ("0042" reads back as "42").
// - Byte arguments are read in place; any Buffer or other ArrayBufferView is
//   accepted. Byte results are new Buffers that own their bytes.
// - Failures are thrown (or, for promises, rejected) as `QuorlinError`: an
//   Error whose `message` is the operation's prefix and the error's text
//   ("Failed to process commit: NoGroup") and whose `code` is a Node-API
//   status name. The README lists every message.
// - A session that `close()` released fails every later call with
//   "Failed to use session: SessionClosed" (code "GenericFailure").
//
// The module is CommonJS; its `default` export is the module itself, so that
// `import quorlin from 'quorlin'` works under every module setting of
// TypeScript, with or without `esModuleInterop`. index.d.mts declares the ES
// module entry (index.mjs).

/// <reference types="node" />

/** Media type of a frame. */
export declare const MediaType: {
  readonly AUDIO: 0;
  readonly VIDEO: 1;
};
export type MediaType = (typeof MediaType)[keyof typeof MediaType];

/** Codec of an outgoing frame. The encryptor handles OPUS, VP8, VP9, H264, H265 and AV1. */
export declare const Codec: {
  readonly UNKNOWN: 0;
  readonly OPUS: 1;
  readonly VP8: 2;
  readonly VP9: 3;
  readonly H264: 4;
  readonly H265: 5;
  readonly AV1: 6;
};
export type Codec = (typeof Codec)[keyof typeof Codec];

/** What `processProposals` does with the batch it is given. */
export declare const ProposalsOperationType: {
  /** The batch is a vector of MLSMessages holding proposals to store and commit. */
  readonly APPEND: 0;
  /** The batch is a vector of proposal references to withdraw. */
  readonly REVOKE: 1;
};
export type ProposalsOperationType = (typeof ProposalsOperationType)[keyof typeof ProposalsOperationType];

/** Where a session stands in its group's life cycle. */
export declare const SessionStatus: {
  /** No group: new, reset, or re-initialised without an external sender. */
  readonly INACTIVE: 0;
  /** A one-member pending group exists (after `setExternalSender`). */
  readonly PENDING: 1;
  /** This session committed proposals and waits for the commit to come back. */
  readonly AWAITING_RESPONSE: 2;
  /** Member of an established group; media keys are installed. */
  readonly ACTIVE: 3;
};
export type SessionStatus = (typeof SessionStatus)[keyof typeof SessionStatus];

/** The protocol version this module speaks. */
export declare const TESK_PROTOCOL_VERSION: 1;
/** Whether the add-on is a debug build. */
export declare const DEBUG_BUILD: false;
/** The module's version, the package's. */
export declare const VERSION: '0.1.7';

/** A decimal user identifier, e.g. "1234". */
export type UserId = string;
/** A decimal channel identifier (the MLS group_id as 8 bytes, big-endian). */
export type ChannelId = string;

/** A P-256 signing key pair given to the constructor or to `reinit`. */
export interface SigningKeyPair {
  /** The 32-byte private scalar, big-endian. */
  private: Uint8Array;
  /** The 65-byte uncompressed SEC1 public point (0x04, X, Y). */
  public: Uint8Array;
}

/** The key pair that `generateP256Keypair` returns. */
export interface P256KeyPair extends SigningKeyPair {
  private: Buffer;
  public: Buffer;
}

/** What `processProposals` returns; a key is absent when its message was not produced. */
export interface ProcessProposalsResult {
  /** The commit to send to the signalling server. */
  commit?: Buffer;
  /** The Welcome for the members that the commit adds (never without `commit`). */
  welcome?: Buffer;
}

/** Encryption counters of one media type (unsigned 32-bit, wrapping). */
export interface EncryptionStats {
  successes: number;
  failures: number;
  /** Accumulated time spent encrypting, in microseconds. */
  duration: number;
  attempts: number;
  maxAttempts: number;
}

/** Decryption counters of one sender and media type (unsigned 32-bit, wrapping). */
export interface DecryptionStats {
  successes: number;
  failures: number;
  /** Accumulated time spent decrypting, in microseconds. */
  duration: number;
  attempts: number;
  passthroughs: number;
}

/**
 * Node-API status names that a thrown error carries as `code`, and the code of the error that loading
 * the module throws when no native add-on fits the platform (`QUORLIN_ADDON_NOT_FOUND`).
 */
export type ErrorCode =
  | 'QUORLIN_ADDON_NOT_FOUND'
  | 'InvalidArg'
  | 'ObjectExpected'
  | 'StringExpected'
  | 'NameExpected'
  | 'FunctionExpected'
  | 'NumberExpected'
  | 'BooleanExpected'
  | 'ArrayExpected'
  | 'GenericFailure'
  | 'PendingException'
  | 'Cancelled'
  | 'EscapeCalledTwice'
  | 'HandleScopeMismatch'
  | 'CallbackScopeMismatch'
  | 'QueueFull'
  | 'Closing'
  | 'BigintExpected'
  | 'DateExpected'
  | 'ArrayBufferExpected'
  | 'DetachableArraybufferExpected'
  | 'WouldDeadlock'
  | 'NoExternalBuffersAllowed'
  | 'Unknown';

/** The errors that the module throws and rejects with. */
export interface QuorlinError extends Error {
  code: ErrorCode;
}

/**
 * One call participant's end-to-end encryption state for one call: its MLS
 * group membership, the encryptor of its own frames and a decryptor per other
 * member. Sessions share nothing. `close()` (or `using`, through
 * `[Symbol.dispose]`) releases a session's keys and group state at once;
 * otherwise the host's garbage collector releases them. A session cannot be
 * cloned or sent to another thread: `structuredClone` and `postMessage` throw
 * a "DataCloneError".
 */
export declare class TESKSession {
  /**
   * @param protocolVersion `TESK_PROTOCOL_VERSION`; 0 throws "Unsupported protocol version",
   *   other versions "Failed to initialize session: UnsupportedProtocolVersion(N)".
   * @param userId own user identifier ("Invalid user id").
   * @param channelId the call's channel identifier ("Invalid channel id").
   * @param signingKeyPair the identity's signing key pair; none (undefined or null) generates one.
   */
  constructor(protocolVersion: number, userId: UserId, channelId: ChannelId, signingKeyPair?: SigningKeyPair | null);

  /** Whether unencrypted frames from `userId` are still accepted (false without a decryptor). */
  canPassthrough(userId: UserId): boolean;
  /** The channel identifier, in decimal. */
  get channelId(): ChannelId;
  /** The MLS ciphersuite identifier (2). */
  get ciphersuite(): number;
  /**
   * Releases the session at once: its group, key ratchets, media keys and signing key are wiped. Every
   * later call fails with "Failed to use session: SessionClosed"; closing again does nothing.
   */
  close(): void;
  /** Decrypts a frame received from `userId`; throws "Failed to decrypt: …". */
  decrypt(userId: UserId, mediaType: MediaType, frame: ArrayBufferView): Buffer;
  /** Encrypts an own outgoing frame; throws "Failed to encrypt: NotReady" before the first epoch. */
  encrypt(mediaType: MediaType, codec: Codec, frame: ArrayBufferView): Buffer;
  /** `encrypt(MediaType.AUDIO, Codec.OPUS, frame)`. */
  encryptOpus(frame: ArrayBufferView): Buffer;
  /** The group's current epoch; null without a group. */
  get epoch(): bigint | null;
  /** Counters of the frames received from `userId`; throws "Failed to get decryption stats: NoDecryptorForUser". */
  getDecryptionStats(userId: UserId, mediaType?: MediaType | null): DecryptionStats | null;
  /** Counters of the own encrypted frames (media type AUDIO when omitted). */
  getEncryptionStats(mediaType?: MediaType | null): EncryptionStats | null;
  /** The epoch authenticator of the current epoch (32 bytes); null without a group. */
  getEpochAuthenticator(): Buffer | null;
  /** The 64-byte pairwise fingerprint of this session and `userId`, computed off the JavaScript thread. */
  getPairwiseFingerprint(version: number, userId: UserId): Promise<Buffer>;
  /** A new TLS-encoded KeyPackage to send to the signalling server. */
  getSerializedKeyPackage(): Buffer;
  /** The members of the held group in leaf order; [] without a group. */
  getUserIds(): UserId[];
  /** The 45-digit verification code of this session and `userId`, computed off the JavaScript thread. */
  getVerificationCode(userId: UserId): Promise<string>;
  /** The own leaf index in the held group; null without a group. */
  get ownLeafIndex(): number | null;
  /**
   * The references (32 bytes each) of the proposals stored and not yet committed, in the order they were
   * stored; [] without a group. A REVOKE batch naming them recovers from a batch that failed part-way.
   */
  pendingProposalRefs(): Buffer[];
  /** Processes a commit relayed by the server (own or another member's). */
  processCommit(commit: ArrayBufferView): void;
  /**
   * Stores (APPEND) or withdraws (REVOKE) the server's proposals and commits the pending ones.
   * @param recognizedUserIds when given, every added user must be among them.
   */
  processProposals(
    operationType: ProposalsOperationType,
    proposals: ArrayBufferView,
    recognizedUserIds?: readonly UserId[] | null,
  ): ProcessProposalsResult;
  /** Joins the group of a Welcome (the bare Welcome structure, not an MLSMessage). */
  processWelcome(welcome: ArrayBufferView): void;
  /** The protocol version given at construction or at the last `reinit`. */
  get protocolVersion(): number;
  /** Whether media keys of an epoch are installed (encrypt works). */
  get ready(): boolean;
  /** Clears the group and gives the session a new identity; arguments as the constructor's. */
  reinit(protocolVersion: number, userId: UserId, channelId: ChannelId, signingKeyPair?: SigningKeyPair | null): void;
  /** Leaves the group: clears it and the MLS storage; the status becomes INACTIVE. The media keys last installed stay. */
  reset(): void;
  /** Stores the signalling server's ExternalSender and creates a one-member pending group. */
  setExternalSender(externalSenderPackage: ArrayBufferView): void;
  /**
   * true: unencrypted frames stay acceptable from every current member with no end.
   * false: they stay acceptable for `transitionExpiry` more seconds (10 when omitted) at most.
   */
  setPassthroughMode(passthroughMode: boolean, transitionExpiry?: number | null): void;
  /** The session status, a `SessionStatus` value. */
  get status(): SessionStatus;
  /** "TESKSession { protocolVersion: 1, userId: 1234, channelId: 5678, ready: false, status: INACTIVE }" */
  toString(): string;
  /** The own user identifier, in decimal. */
  get userId(): UserId;
  /** The 30-digit privacy code of the current epoch; "" before the first epoch. */
  get voicePrivacyCode(): string;
  /** `close()`, for `using session = new TESKSession(…)`. */
  [Symbol.dispose](): void;
}

/** A fresh P-256 key pair from the operating system's random source. */
export declare function generateP256Keypair(): P256KeyPair;

/**
 * `desiredLength` decimal digits of `data`, `groupSize` bytes (at most 8) per group of digits;
 * throws "failed to generate displayable code: …".
 */
export declare function generateDisplayableCode(data: ArrayBufferView, desiredLength: number, groupSize: number): string;

/** The 64-byte pairwise fingerprint of two keys and their users, computed off the JavaScript thread. */
export declare function generatePairwiseFingerprint(
  version: number,
  localKey: ArrayBufferView,
  localUserId: UserId,
  remoteKey: ArrayBufferView,
  remoteUserId: UserId,
): Promise<Buffer>;

/** The key fingerprint of (version, key, userId); version 0 is the only one. */
export declare function generateKeyFingerprint(version: number, key: ArrayBufferView, userId: UserId): Buffer;

declare const quorlin: typeof import('./index.js');
/** The module itself (`module.exports.default === module.exports`). */
export default quorlin;
