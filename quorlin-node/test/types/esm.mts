// The ES module entry as an ESM host imports it: named exports and the
// default export are the same module.
import quorlin, { MediaType, TESKSession, VERSION, generateP256Keypair } from 'quorlin';

const session: TESKSession = new quorlin.TESKSession(quorlin.TESK_PROTOCOL_VERSION, '1', '2', generateP256Keypair());
export const sameModule: boolean = quorlin.TESKSession === TESKSession && quorlin.VERSION === VERSION;
export const audio: 0 = MediaType.AUDIO;
export const described: string = session.toString();
