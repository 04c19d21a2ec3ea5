// The package's ES module entry: the same add-on instance as require('quorlin').
import quorlin from './index.js';

export const {
  MediaType,
  Codec,
  ProposalsOperationType,
  SessionStatus,
  TESK_PROTOCOL_VERSION,
  DEBUG_BUILD,
  VERSION,
  TESKSession,
  generateP256Keypair,
  generateDisplayableCode,
  generatePairwiseFingerprint,
  generateKeyFingerprint,
} = quorlin;

export default quorlin;
