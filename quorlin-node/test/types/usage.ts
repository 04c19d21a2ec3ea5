// A two-party call as a host program writes it against the declarations:
// key package, external sender, proposals/commit/welcome, encrypted frames,
// verification. Compiled with `tsc --noEmit` only; every line under an
// expect-error directive in `refused` must stay a type error.
import {
  Codec,
  DEBUG_BUILD,
  MediaType,
  ProposalsOperationType,
  SessionStatus,
  TESKSession,
  TESK_PROTOCOL_VERSION,
  VERSION,
  generateDisplayableCode,
  generateKeyFingerprint,
  generateP256Keypair,
  generatePairwiseFingerprint,
  type ChannelId,
  type DecryptionStats,
  type EncryptionStats,
  type ErrorCode,
  type P256KeyPair,
  type ProcessProposalsResult,
  type QuorlinError,
  type SigningKeyPair,
  type UserId,
} from 'quorlin';

// The host's connection to the call's signalling server; the module itself
// does no I/O.
export interface SignallingConnection {
  externalSender(): Buffer;
  sendKeyPackage(keyPackage: Buffer): void;
  sendCommit(commit: Buffer, welcome: Buffer | undefined): void;
}

export const statusNames: Record<SessionStatus, keyof typeof SessionStatus> = {
  [SessionStatus.INACTIVE]: 'INACTIVE',
  [SessionStatus.PENDING]: 'PENDING',
  [SessionStatus.AWAITING_RESPONSE]: 'AWAITING_RESPONSE',
  [SessionStatus.ACTIVE]: 'ACTIVE',
};

export function openSession(userId: UserId, channelId: ChannelId, server: SignallingConnection): TESKSession {
  const keys: P256KeyPair = generateP256Keypair();
  const given: SigningKeyPair = { private: new Uint8Array(keys.private), public: keys.public };
  const session = new TESKSession(TESK_PROTOCOL_VERSION, userId, channelId, given);
  session.setExternalSender(server.externalSender());
  server.sendKeyPackage(session.getSerializedKeyPackage());
  const leaf: number | null = session.ownLeafIndex;
  if (leaf !== 0 || session.status !== SessionStatus.PENDING) throw new Error(statusNames[session.status]);
  return session;
}

// The server relayed a batch of proposals: commit them and send the result.
export function onProposals(
  session: TESKSession,
  server: SignallingConnection,
  operation: ProposalsOperationType,
  batch: Uint8Array,
  expectedUsers: readonly UserId[] | null,
): void {
  const result: ProcessProposalsResult = session.processProposals(operation, batch, expectedUsers);
  if (result.commit) server.sendCommit(result.commit, result.welcome);
}

// A batch failed part-way: withdraw the proposals it left pending.
export function withdrawPending(
  session: TESKSession,
  revokeBatch: (refs: readonly Buffer[]) => Uint8Array,
): ProcessProposalsResult {
  const refs: Buffer[] = session.pendingProposalRefs();
  return session.processProposals(ProposalsOperationType.REVOKE, revokeBatch(refs));
}

export function onCommit(session: TESKSession, commit: Buffer): bigint | null {
  session.processCommit(commit);
  return session.epoch;
}

export function onWelcome(session: TESKSession, welcome: Buffer): UserId[] {
  session.processWelcome(welcome);
  return session.getUserIds();
}

export function sendFrames(session: TESKSession, opus: Buffer, h264: Uint8Array): Buffer[] {
  if (!session.ready) return [];
  return [session.encryptOpus(opus), session.encrypt(MediaType.VIDEO, Codec.H264, h264)];
}

export function receiveFrame(session: TESKSession, sender: UserId, kind: MediaType, frame: Buffer): Buffer | null {
  try {
    return session.decrypt(sender, kind, frame);
  } catch (e) {
    const error = e as QuorlinError;
    const code: ErrorCode = error.code;
    if (code === 'GenericFailure' && error.message.startsWith('Failed to decrypt: ')) return null;
    throw error;
  }
}

export function statistics(session: TESKSession, sender: UserId): number {
  const sent: EncryptionStats | null = session.getEncryptionStats();
  const video: EncryptionStats | null = session.getEncryptionStats(MediaType.VIDEO);
  const received: DecryptionStats | null = session.getDecryptionStats(sender, null);
  session.setPassthroughMode(false);
  session.setPassthroughMode(true, 5);
  return (sent?.maxAttempts ?? 0) + (video?.attempts ?? 0) + (received?.passthroughs ?? 0) +
    (session.canPassthrough(sender) ? 1 : 0);
}

export async function verify(session: TESKSession, other: UserId, otherKey: Buffer): Promise<string> {
  const code: string = await session.getVerificationCode(other);
  const fingerprint: Buffer = await session.getPairwiseFingerprint(0, other);
  const authenticator: Buffer | null = session.getEpochAuthenticator();
  const privacy: string = session.voicePrivacyCode;
  const own = generateKeyFingerprint(0, otherKey, session.userId);
  const pairwise: Buffer = await generatePairwiseFingerprint(0, own, session.userId, otherKey, other);
  const digits: string = generateDisplayableCode(pairwise, 45, 5);
  return [code, fingerprint.toString('hex'), authenticator?.length, privacy, digits].join(' ');
}

export function leave(session: TESKSession, userId: UserId, channelId: ChannelId): string {
  session.reset();
  session.reinit(1, userId, channelId);
  const cipher: number = session.ciphersuite;
  const version: number = session.protocolVersion;
  return `${session} ${cipher} ${version} ${VERSION} ${DEBUG_BUILD} ${session.userId} ${session.channelId}`;
}

// What the declarations must refuse.
export function refused(session: TESKSession, bytes: Buffer, stats: EncryptionStats, received: DecryptionStats): void {
  // @ts-expect-error the protocol version is a number
  new TESKSession('1', '1', '2');
  // @ts-expect-error a key pair needs both halves
  new TESKSession(1, '1', '2', { private: bytes });
  // @ts-expect-error enumeration objects are read-only
  MediaType.AUDIO = 1;
  // @ts-expect-error 2 is no MediaType
  session.encrypt(2, Codec.OPUS, bytes);
  // @ts-expect-error 7 is no Codec
  session.encrypt(MediaType.AUDIO, 7, bytes);
  // @ts-expect-error identifiers are decimal strings
  session.decrypt(12, MediaType.AUDIO, bytes);
  // @ts-expect-error recognized users are strings
  session.processProposals(ProposalsOperationType.APPEND, bytes, [12]);
  // @ts-expect-error the result may carry no commit
  bytes.equals(session.processProposals(ProposalsOperationType.REVOKE, bytes).commit);
  // @ts-expect-error the epoch is absent without a group
  const epoch: bigint = session.epoch;
  // @ts-expect-error the verification code is a promise
  const code: string = session.getVerificationCode('2');
  // @ts-expect-error identity getters have no setter
  session.userId = '3';
  // @ts-expect-error encryption statistics count no passthroughs
  stats.passthroughs;
  // @ts-expect-error decryption statistics have no maxAttempts
  received.maxAttempts;
  // @ts-expect-error the status is a SessionStatus
  const status: typeof SessionStatus.ACTIVE = session.status;
  void [epoch, code, status];
}
