// Type declarations of quorlin/server: the signalling server's side of a
// call (the group's RFC 9420 external sender) with the stores that keep each
// call's public state. Every operation is async; identifiers are decimal
// strings of u64 values as in the client module; byte arguments may be any
// Uint8Array and byte results are new Buffers.

/// <reference types="node" />

import type { ChannelId, SigningKeyPair, UserId } from '../index';

/** One call's stored record: its public state and the version that compare-and-set checks. */
export interface StoredCall {
  /** The call's saved public state (no private key). */
  state: Buffer;
  /** Opaque to CallServer: passed back to `put` as `expectedVersion`. */
  version: number;
}

/**
 * Where a CallServer keeps the calls. `put` writes only if the stored version is still
 * `expectedVersion` (null: no record yet) and resolves to whether it wrote.
 */
export interface CallStore {
  get(channelId: ChannelId): Promise<StoredCall | null>;
  put(channelId: ChannelId, state: Buffer, expectedVersion: number | null): Promise<boolean>;
}

/** The calls in this process's memory: one process serving its calls alone (the default store). */
export declare class MemoryStore implements CallStore {
  constructor();
  get(channelId: ChannelId): Promise<StoredCall | null>;
  put(channelId: ChannelId, state: Buffer, expectedVersion: number | null): Promise<boolean>;
}

export interface RedisStoreOptions {
  /** Where to connect, e.g. "redis://127.0.0.1:6379"; the store opens and closes its own connection. */
  url?: string;
  /** A node-redis client of the host's instead of `url`; the host closes it. */
  client?: unknown;
  /** Prefix of every key the store writes ("quorlin:call:" by default). */
  prefix?: string;
}

/** The calls in Redis, shared by every process that serves them; compare-and-set runs as one script. */
export declare class RedisStore implements CallStore {
  constructor(options: RedisStoreOptions);
  get(channelId: ChannelId): Promise<StoredCall | null>;
  put(channelId: ChannelId, state: Buffer, expectedVersion: number | null): Promise<boolean>;
  /** Closes the connection the store opened (not a client the host gave it). */
  close(): Promise<void>;
}

export interface CallServerOptions {
  /** This server's identity: the 8-byte id in the external sender's basic credential. */
  serverId: UserId;
  /** The external sender's P-256 key pair, from the host's secret configuration; the same in every process. */
  signingKeyPair: SigningKeyPair;
  /** Where the calls live; a new MemoryStore by default. */
  store?: CallStore;
  /** How often one operation runs again after losing a race to another process (16 by default). */
  maxAttempts?: number;
  /**
   * How many restored calls the process keeps between operations (64 by default): a call whose stored
   * state is still the one kept is not restored again (restoring checks the whole tree). 0 keeps none.
   */
  cachedCalls?: number;
}

/** A batch of the server's proposals for every member's `processProposals(APPEND, batch)`. */
export interface ProposalBatch {
  batch: Buffer;
  /** The proposal references, in batch order, for a later `revoke`. */
  refs: Buffer[];
}

export interface ProposeRequest {
  /** Users to add, each with the key package the client sent. */
  add?: Array<{ userId: UserId; keyPackage: Uint8Array }>;
  /** Users to remove. */
  remove?: UserId[];
}

export interface RosterEntry {
  userId: UserId;
  leaf: number;
}

export interface PendingProposal {
  ref: Buffer;
  kind: 'add' | 'remove';
  userId: UserId;
}

/** The commit won its epoch: relay it to `commitTo` and the Welcome to `welcomeTo`. */
export interface AcceptedCommit {
  accepted: true;
  /** The call's new epoch. */
  epoch: bigint;
  /** The members before and after the commit, the committer included. */
  commitTo: UserId[];
  /** The users the commit adds. */
  welcomeTo: UserId[];
  /**
   * Outstanding proposals the commit did not cover: signed for the old epoch, they are dropped;
   * propose them again if they still stand.
   */
  uncommitted: Array<{ kind: 'add' | 'remove'; userId: UserId }>;
}

/** The commit was refused and the call is unchanged; relay nothing. */
export interface RefusedCommit {
  accepted: false;
  /** Why, e.g. "WrongEpoch(3)", "UnknownProposalRef", "ProposalByValueRefused(1)", "BadSignature". */
  reason: string;
}

export type CommitDecision = AcceptedCommit | RefusedCommit;

/** The signalling server's MLS role for any number of calls, keyed by channel id. */
export declare class CallServer {
  constructor(options: CallServerOptions);
  /** The server id the external sender carries. */
  get serverId(): UserId;
  /** The RFC 9420 ExternalSender bytes every client passes to `setExternalSender`. */
  externalSender(channelId: ChannelId): Promise<Buffer>;
  /** The call's epoch (0n before the founding commit). */
  epoch(channelId: ChannelId): Promise<bigint>;
  /** Members at the current epoch, by leaf. */
  roster(channelId: ChannelId): Promise<RosterEntry[]>;
  /** Proposals issued and neither committed nor revoked. */
  pendingProposals(channelId: ChannelId): Promise<PendingProposal[]>;
  /** Epoch 0 only: who founds the group; a key package pins the founder's signature key. */
  setCreator(channelId: ChannelId, userId: UserId, keyPackage?: Uint8Array): Promise<void>;
  /** Signs Add and Remove proposals for the current epoch (the APPEND batch). */
  propose(channelId: ChannelId, request: ProposeRequest): Promise<ProposalBatch>;
  /** Withdraws outstanding proposals: the REVOKE batch. */
  revoke(channelId: ChannelId, refs: Uint8Array[]): Promise<Buffer>;
  /** A Remove of the user's stale leaf and an Add of its new key package (a lost Welcome). */
  rejoin(channelId: ChannelId, userId: UserId, keyPackage: Uint8Array): Promise<ProposalBatch>;
  /** Decides a commit `fromUserId` sent: the first valid commit of an epoch wins. */
  processCommit(channelId: ChannelId, fromUserId: UserId, commit: Uint8Array, welcome?: Uint8Array | null): Promise<CommitDecision>;
}
