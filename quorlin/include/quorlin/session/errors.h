// The error enumerations of the session's group operations. Each operation
// has its own; carried errors of the MLS layer (mls::GroupError), its codec
// (mls::tls::CodecError) and the verification code print with their own
// names inside the variant.
#pragma once

#include <cstdint>
#include <variant>

#include "base/diag.h"
#include "mls/group.h"
#include "mls/tls_codec.h"
#include "quorlin/displayable_code.h"
#include "quorlin/session/session.h"

namespace quorlin::session {

// --- ResetError ---------------------------------------------------------------

// Deleting the held group's state from the MLS storage failed.
DIAG_WRAP(DeletingGroupFailed, mls::DeleteStateError);
using ResetError = std::variant<DeletingGroupFailed>;

// --- CreatePendingGroupError ------------------------------------------------

// No external sender is stored.
DIAG_UNIT(NoExternalSender);
// The MLS layer refused the external_senders extension as GroupContext extension.
DIAG_WRAP(AddingExternalSenderFailed, mls::GroupError);
// Creating the group failed (signing, storage, anything the MLS layer reports).
DIAG_WRAP(CreatingGroupFailed, mls::GroupError);
using CreatePendingGroupError = std::variant<NoExternalSender, AddingExternalSenderFailed, CreatingGroupFailed>;

// --- ReinitError ----------------------------------------------------------------

// Building the new session identity failed.
DIAG_WRAP(Init, SessionInitError);
// The reset that starts reinit failed.
DIAG_WRAP(Reset, ResetError);
// Creating the new pending group failed.
DIAG_WRAP(PendingGroup, CreatePendingGroupError);
using ReinitError = std::variant<Init, Reset, PendingGroup>;

// --- KeyPackageError ------------------------------------------------------------

// Building, signing or storing the key package failed.
DIAG_WRAP(CreateKeyPackageError, mls::GroupError);
using KeyPackageError = std::variant<CreateKeyPackageError>;

// --- SetExternalSenderError -----------------------------------------------------

// The session is already in a group (AWAITING_RESPONSE or ACTIVE).
DIAG_UNIT(AlreadyInGroup);
// The bytes are not exactly one TLS-encoded ExternalSender.
DIAG_WRAP(DeserializeExternalSender, mls::tls::CodecError);
using SetExternalSenderError =
    std::variant<AlreadyInGroup, DeletingGroupFailed, DeserializeExternalSender, PendingGroup>;

// --- UpdateRatchetsError --------------------------------------------------------

// A secret was exported while no established group is held.
DIAG_UNIT(NoEstablishedGroup);
// The MLS exporter failed (for example: the group is no longer active).
DIAG_WRAP(ExportingSecretFailed, mls::ExportError);
// Computing the privacy code failed.
DIAG_WRAP(GeneratingDisplayableCode, DisplayableCodeError);
using UpdateRatchetsError = std::variant<NoEstablishedGroup, ExportingSecretFailed, GeneratingDisplayableCode>;

// --- ProcessProposalsError ------------------------------------------------------

// Why a credential content is not a user identifier.
struct UnexpectedLength {
  size_t expected = 0;
  size_t actual = 0;
  DIAG_RECORD(UnexpectedLength, expected, actual)
};

// The group slot is empty.
DIAG_UNIT(NoGroup);
// The proposals bytes are not exactly one variable-length vector.
DIAG_WRAP(DeserializeProposalFailed, mls::tls::CodecError);
// An element of the batch is not a well-formed MLSMessage.
DIAG_WRAP(DeserializeMessageFailed, mls::tls::CodecError);
// An MLSMessage of the batch is neither a PublicMessage nor a PrivateMessage.
DIAG_WRAP(MessageNotPrivateOrPublic, mls::GroupError);
// The MLS layer rejected a message of the batch.
DIAG_WRAP(MessageProcessingFailed, mls::GroupError);
// An Add proposal's credential content is not exactly 8 bytes.
DIAG_WRAP(CredentialContentConvertFailed, UnexpectedLength);
// An Add proposal adds a user that the host did not list.
DIAG_WRAP(UnexpectedUser, uint64_t);
// Storing a proposal as pending failed.
DIAG_WRAP(StorePendingProposalFailed, mls::GroupError);
// A processed message of the batch is not a proposal.
DIAG_UNIT(MessageNotProposal);
// An element of a REVOKE batch is not a well-formed proposal reference.
DIAG_WRAP(DeserializeProposalRefFailed, mls::tls::CodecError);
// The referenced proposal is not pending, or removing it failed.
DIAG_WRAP(RemovingPendingProposalFailed, mls::GroupError);
// Clearing the group's pending commit failed.
DIAG_WRAP(RemovingPendingCommitFailed, mls::GroupError);
// Creating the commit failed.
DIAG_WRAP(CommitToPendingProposalsFailed, mls::GroupError);
using ProcessProposalsError =
    std::variant<NoGroup, DeserializeProposalFailed, DeserializeMessageFailed, MessageNotPrivateOrPublic,
                 MessageProcessingFailed, CredentialContentConvertFailed, UnexpectedUser, StorePendingProposalFailed,
                 MessageNotProposal, DeserializeProposalRefFailed, RemovingPendingProposalFailed,
                 RemovingPendingCommitFailed, CommitToPendingProposalsFailed>;

// --- ProcessCommitError ---------------------------------------------------------

namespace commit_error {
// The status is PENDING: the slot holds only our own pending group.
DIAG_UNIT(PendingGroup);
// The bytes are not exactly one TLS-encoded MLSMessage.
DIAG_WRAP(DeserializeMessage, mls::tls::CodecError);
// The MLSMessage body is neither a PublicMessage nor a PrivateMessage.
DIAG_UNIT(MessageNotPrivateOrPublic);
// The message's group_id is not the session's group identifier.
DIAG_UNIT(MessageForDifferentGroup);
// Our own commit came back and merging the pending commit failed.
DIAG_WRAP(MergingPendingCommitFailed, mls::GroupError);
// Merging another member's staged commit failed.
DIAG_WRAP(MergingStagedCommitFailed, mls::GroupError);
// The MLS layer rejected the message.
DIAG_WRAP(ProcessingMessageFailed, mls::GroupError);
// The message was processed but carries no commit.
DIAG_UNIT(ProcessedMessageNotStagedCommit);
// The ratchet update after the merge failed.
DIAG_WRAP(UpdatingRatchetsFailed, UpdateRatchetsError);
}  // namespace commit_error

using ProcessCommitError =
    std::variant<NoGroup, commit_error::PendingGroup, commit_error::DeserializeMessage,
                 commit_error::MessageNotPrivateOrPublic, commit_error::MessageForDifferentGroup,
                 commit_error::MergingPendingCommitFailed, commit_error::MergingStagedCommitFailed,
                 commit_error::ProcessingMessageFailed, commit_error::ProcessedMessageNotStagedCommit,
                 commit_error::UpdatingRatchetsFailed>;

// --- ProcessWelcomeError --------------------------------------------------------

// The bytes are not exactly one TLS-encoded Welcome.
DIAG_WRAP(DeserializeWelcomeFailed, mls::tls::CodecError);
// Staging the Welcome, or turning it into a group, failed.
DIAG_WRAP(CreatingStagedWelcomeFailed, mls::GroupError);
// The joined group's GroupContext has no external_senders extension.
DIAG_UNIT(ExpectedExternalSenderExtension);
// The external_senders extension lists other than exactly one sender.
DIAG_UNIT(ExpectedOneExternalSender);
// The listed sender is not the stored external sender.
DIAG_UNIT(UnexpectedExternalSender);
// Deleting the previously held group's state failed.
DIAG_WRAP(DeletingPendingGroupFailed, mls::DeleteStateError);

using ProcessWelcomeError =
    std::variant<AlreadyInGroup, NoExternalSender, DeserializeWelcomeFailed, CreatingStagedWelcomeFailed,
                 ExpectedExternalSenderExtension, ExpectedOneExternalSender, UnexpectedExternalSender,
                 DeletingPendingGroupFailed, commit_error::UpdatingRatchetsFailed>;

}  // namespace quorlin::session
