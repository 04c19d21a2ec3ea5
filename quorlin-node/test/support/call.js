'use strict';
// A call formed through a signalling server (the package's own unless the
// test gives another, such as the reference server): the first session
// creates the group and commits the server's Add proposals of the others,
// who join from the Welcome; everyone ends ACTIVE at epoch 1.

const { SignallingServer } = require('./signalling_server');

function formCall(q, userIds, channelId, { Server = SignallingServer } = {}) {
  const server = new Server({ channelId });
  const [creator, ...joiners] = userIds.map((id) => new q.TESKSession(1, String(id), String(channelId)));
  creator.setExternalSender(server.externalSender());
  server.seedCreator(creator.userId);
  const adds = joiners.map((s) => server.addProposal(s.getSerializedKeyPackage(), s.userId));
  const batch = Server.appendBatch(adds);
  const { commit, welcome } = creator.processProposals(q.ProposalsOperationType.APPEND, batch,
    joiners.map((s) => s.userId));
  if (!server.acceptCommit(commit, welcome)) throw new Error('the server refused the creator commit');
  creator.processCommit(commit);
  for (const s of joiners) {
    s.setExternalSender(server.externalSender());
    s.processWelcome(welcome);
  }
  return { server, sessions: [creator, ...joiners], batch, commit, welcome };
}

module.exports = { formCall };
