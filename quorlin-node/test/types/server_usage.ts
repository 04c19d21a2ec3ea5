// The signalling server's side as a host program writes it against
// quorlin/server's declarations (CommonJS resolution): a CallServer on a
// store, the proposals, the decision on a commit and where it goes. Compiled
// with `tsc --noEmit` only; every line under an expect-error directive in
// `refusedByTypes` must stay a type error.
import { generateP256Keypair } from 'quorlin';
import {
  CallServer,
  MemoryStore,
  RedisStore,
  type CallStore,
  type CommitDecision,
  type PendingProposal,
  type ProposalBatch,
  type RosterEntry,
  type StoredCall,
} from 'quorlin/server';

// The host's own store satisfies the interface.
class MapStore implements CallStore {
  private readonly records = new Map<string, StoredCall>();
  async get(channelId: string): Promise<StoredCall | null> { return this.records.get(channelId) ?? null; }
  async put(channelId: string, state: Buffer, expectedVersion: number | null): Promise<boolean> {
    const record = this.records.get(channelId);
    if ((record?.version ?? null) !== expectedVersion) return false;
    this.records.set(channelId, { state, version: (record?.version ?? 0) + 1 });
    return true;
  }
}

export async function serve(keyPackage: Buffer, commit: Buffer, welcome: Buffer | undefined): Promise<string[]> {
  const stores: CallStore[] = [new MemoryStore(), new MapStore(), new RedisStore({ url: 'redis://127.0.0.1:6379', prefix: 'calls:' })];
  const server = new CallServer({ serverId: '7', signingKeyPair: generateP256Keypair(), store: stores[0] });
  const externalSender: Buffer = await server.externalSender('90210');
  await server.setCreator('90210', '1001');
  const adds: ProposalBatch = await server.propose('90210', { add: [{ userId: '1002', keyPackage }] });
  const removes: ProposalBatch = await server.propose('90210', { remove: ['1003'] });
  const revoked: Buffer = await server.revoke('90210', removes.refs);
  const again: ProposalBatch = await server.rejoin('90210', '1002', keyPackage);
  const pending: PendingProposal[] = await server.pendingProposals('90210');
  const kinds: Array<'add' | 'remove'> = pending.map((p) => p.kind);
  const roster: RosterEntry[] = await server.roster('90210');
  const epoch: bigint = await server.epoch('90210');
  const decision: CommitDecision = await server.processCommit('90210', '1001', commit, welcome);
  void [externalSender, adds.batch, revoked, again.refs, kinds, roster[0]?.leaf, epoch];
  if (!decision.accepted) return [decision.reason];
  const newEpoch: bigint = decision.epoch;
  void newEpoch;
  return [...decision.commitTo, ...decision.welcomeTo];
}

export function refusedByTypes(server: CallServer, decision: CommitDecision, bytes: Buffer): void {
  // @ts-expect-error the key pair is required
  new CallServer({ serverId: '7' });
  // @ts-expect-error a store needs put too
  new CallServer({ serverId: '7', signingKeyPair: generateP256Keypair(), store: { get: async () => null } });
  // @ts-expect-error operations are async
  const sender: Buffer = server.externalSender('1');
  // @ts-expect-error channel ids are decimal strings
  void server.roster(90210);
  // @ts-expect-error users to add come with their key package
  void server.propose('1', { add: ['1002'] });
  // @ts-expect-error a refused commit has no routing
  void decision.commitTo;
  // @ts-expect-error proposal kinds are 'add' or 'remove'
  const kind: PendingProposal['kind'] = 'update';
  // @ts-expect-error accepted is a literal per outcome
  const accepted: true = decision.accepted;
  void [sender, kind, accepted, bytes];
}
