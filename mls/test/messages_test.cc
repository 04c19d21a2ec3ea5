// The RFC 9420 wire structures beyond plain field lists: values of open
// registries kept as received, the typed extensions, the selects whose
// shape depends on another field, and the padding of PrivateMessageContent.
#include <gtest/gtest.h>

#include "mls/messages.h"
#include "sample_messages.h"

namespace base = ::quorlin::base;
namespace diag = ::quorlin::diag;

namespace {

using base::Bytes;
using base::from_hex;
using mls::tls::CodecError;
namespace samples = mls_samples;

// Encodes `value`, decodes the bytes as the same type and returns the result for the caller to
// compare. A failed decode is recorded with its error text and yields a default T, so the caller's
// comparison still has a value to work on.
template <class T>
T round_trip(const T& value) {
  auto bytes = mls::tls::serialize(value);
  EXPECT_TRUE(bytes.has_value());
  auto back = mls::tls::deserialize<T>(*bytes);
  EXPECT_TRUE(back.has_value()) << diag::text(back.error());
  return back.has_value() ? *back : T{};
}

TEST(Messages, UnknownRegistryValuesAreKeptOpaque) {
  // A credential of type 0x7777 whose content is one vector.
  const Bytes credential_bytes = from_hex("77770403aabbcc");
  // The first two bytes are the type, then 03 counts the three bytes aabbcc.
  auto credential = mls::tls::deserialize<mls::Credential>(credential_bytes);
  ASSERT_TRUE(credential.has_value());
  EXPECT_EQ(credential->type(), static_cast<mls::CredentialType>(0x7777));
  // The opaque content keeps the vector's own length byte, 03aabbcc and not aabbcc. Writing the
  // type and then this content back therefore restores the input exactly.
  EXPECT_EQ(std::get<mls::UnknownCredential>(credential->content).content, from_hex("03aabbcc"));
  EXPECT_EQ(*mls::tls::serialize(*credential), credential_bytes);

  // A proposal of type 0xabcd.
  const Bytes proposal_bytes = from_hex("abcd020102");
  // Type abcd, then a vector of two bytes, 0102. The last check needs the length byte to survive
  // here as well.
  auto proposal = mls::tls::deserialize<mls::Proposal>(proposal_bytes);
  ASSERT_TRUE(proposal.has_value());
  EXPECT_EQ(proposal->proposal_type(), static_cast<mls::ProposalType>(0xabcd));
  EXPECT_EQ(*mls::tls::serialize(*proposal), proposal_bytes);

  // An extension of type 0x1234 and a cipher suite outside the registry.
  const Bytes context_bytes = from_hex(
      "00017a7a010100000000000000020000051234"
      "0201ff");
  // Read in order: version 0001, suite 7a7a, group id 01 of length 1, epoch 2 in eight bytes, two
  // empty hashes, then 05 bytes of extensions. Those five are type 1234, length 02 and data 01ff.
  auto context = mls::tls::deserialize<mls::GroupContext>(context_bytes);
  ASSERT_TRUE(context.has_value()) << diag::text(context.error());
  EXPECT_EQ(context->cipher_suite, static_cast<mls::CipherSuiteId>(0x7a7a));
  ASSERT_EQ(context->extensions.extensions.size(), 1u);
  // Unlike the unknown credential's content, extension_data leaves its length byte out: every
  // extension is framed alike, whatever its type.
  EXPECT_EQ(context->extensions.extensions[0].extension_data, from_hex("01ff"));
  EXPECT_EQ(*mls::tls::serialize(*context), context_bytes);
}

TEST(Messages, X509CredentialCarriesACertificateChain) {
  // In the expected encoding the chain's length 08 counts the certificates with their own length
  // bytes: 1 + 2 for 3082 and 1 + 4 for 30820102.
  mls::Credential credential{mls::X509Credential{{{from_hex("3082")}, {from_hex("30820102")}}}};
  EXPECT_EQ(credential.type(), mls::CredentialType::x509);
  // 0002, then the vector of two opaque certificates.
  EXPECT_EQ(base::to_hex(*mls::tls::serialize(credential)), "0002080230820430820102");
  EXPECT_EQ(round_trip(credential), credential);
}

TEST(Messages, TypedExtensionsDecodeFromTheirData) {
  mls::ExtensionList list;
  const mls::ExternalSendersExtension senders{{samples::external_sender(), samples::external_sender()}};
  ASSERT_TRUE(list.set(senders).has_value());
  ASSERT_TRUE(list.set(mls::ApplicationIdExtension{{'i', 'd'}}).has_value());
  ASSERT_TRUE(list.set(mls::ExternalSendersExtension{{samples::external_sender()}}).has_value());  // replaces

  // Three calls of set leave two entries, because the third has the type of the first and takes
  // its place. The one sender found below is the third call's, not the first call's two.
  ASSERT_EQ(list.extensions.size(), 2u);
  auto found = list.find<mls::ExternalSendersExtension>();
  ASSERT_TRUE(found.has_value());
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->senders.size(), 1u);
  // external_senders data is ExternalSender external_senders<V>: a vector.
  EXPECT_EQ(list.find(mls::ExtensionType::external_senders)->extension_data,
            *mls::tls::serialize(std::vector<mls::ExternalSender>{samples::external_sender()}));

  // find by type gives an optional inside a result: the outer layer fails only when data is
  // present but malformed, so a missing extension is a success holding nothing.
  auto absent = list.find<mls::RatchetTreeExtension>();
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());

  // Data that is not exactly one encoded value of the type is a codec error.
  mls::ExtensionList bad{{{mls::ExtensionType::external_pub, from_hex("0201")}}};
  // The data 0201 announces two bytes and holds one, so decoding runs out of input.
  auto refused = bad.find<mls::ExternalPubExtension>();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), CodecError::EndOfData);
  // Here the first 00 is already a complete, empty application id, and the second 00 is left over.
  mls::ExtensionList trailing{{{mls::ExtensionType::application_id, from_hex("0000")}}};
  EXPECT_EQ(trailing.find<mls::ApplicationIdExtension>().error(), CodecError::TrailingData);
}

TEST(Messages, LeafNodeSourceSelectsItsFields) {
  struct Case {
    mls::LeafNode::Source source;
    mls::LeafNodeSource expected;
    // Whether the signed bytes end with the group id and leaf index. A key package leaf is signed
    // before it belongs to a group, so it has neither to sign.
    bool tbs_has_position;
  };
  const Case cases[] = {
      {mls::Lifetime{5, 6}, mls::LeafNodeSource::key_package, false},
      {mls::UpdateSource{}, mls::LeafNodeSource::update, true},
      {mls::CommitSource{from_hex("abcd")}, mls::LeafNodeSource::commit, true},
  };
  for (const auto& c : cases) {
    const mls::LeafNode leaf = samples::leaf_node(9, c.source);
    EXPECT_EQ(leaf.leaf_node_source(), c.expected);
    EXPECT_EQ(round_trip(leaf), leaf);

    // The position is filled in for every source, including key_package, where the encoding has to
    // drop it.
    const mls::LeafNodeTBS tbs{leaf, from_hex("0102"), 0x0a0b0c0d};
    const Bytes tbs_bytes = *mls::tls::serialize(tbs);
    mls::tls::Writer content;
    leaf.encode_content(content);
    // Group id 0102 behind its length byte 02, then the leaf index in four bytes: seven bytes in
    // all, the 7 subtracted from the end below.
    const Bytes position = from_hex("0201020a0b0c0d");
    EXPECT_EQ(tbs_bytes.size(), content.bytes().size() + (c.tbs_has_position ? position.size() : 0));
    EXPECT_TRUE(std::equal(content.bytes().begin(), content.bytes().end(), tbs_bytes.begin()));
    if (c.tbs_has_position) {
      EXPECT_TRUE(std::equal(position.begin(), position.end(), tbs_bytes.end() - 7));
    }

    mls::LeafNodeTBS expected = tbs;
    expected.leaf_node.signature.clear();  // not part of LeafNodeTBS
    // A key package leaf's group id and index were never written, so they come back empty and
    // zero.
    if (!c.tbs_has_position) expected = {expected.leaf_node, {}, 0};
    EXPECT_EQ(round_trip(tbs), expected);
  }
}

TEST(Messages, SignedGroupContextDependsOnTheSender) {
  struct Case {
    mls::Sender sender;
    // A member and a newcomer joining by its own commit sign the group context; an external sender
    // and a newcomer that only proposes do not.
    bool has_context;
  };
  const Case cases[] = {{mls::Sender::member(3), true},
                        {mls::Sender::external(0), false},
                        {mls::Sender{mls::NewMemberProposalSender{}}, false},
                        {mls::Sender{mls::NewMemberCommitSender{}}, true}};
  for (const auto& c : cases) {
    mls::FramedContentTBS tbs;
    // The body stays a Remove proposal for every sender, even the one that commits, so the sender
    // type alone decides whether a context is encoded.
    tbs.content = {from_hex("01"), 1, c.sender, {}, mls::Proposal{mls::Remove{1}}};
    if (c.has_context) tbs.context = samples::group_context();
    EXPECT_EQ(mls::FramedContentTBS::has_context(c.sender.sender_type()), c.has_context);
    EXPECT_EQ(round_trip(tbs), tbs);

    // The same bytes without the context: complete for senders that sign
    // none, missing data for those that must.
    mls::tls::Writer w;
    // These fields are encoded in the order FramedContentTBS has them, with the context last;
    // leaving it off gives a clean prefix.
    mls::tls::encode(w, tbs.version);
    mls::tls::encode(w, tbs.wire_format);
    mls::tls::encode(w, tbs.content);
    auto without = mls::tls::deserialize<mls::FramedContentTBS>(w.bytes());
    EXPECT_EQ(without.has_value(), !c.has_context);
  }
}

TEST(Messages, MembershipTagOnlyForMembers) {
  const mls::PublicMessage member = samples::public_commit();
  EXPECT_EQ(round_trip(member), member);
  // With no member as sender, the decoder must stop after the auth data and leave the tag unset,
  // not look for one.
  const mls::PublicMessage external = samples::external_proposal();
  EXPECT_EQ(round_trip(external), external);
  EXPECT_FALSE(round_trip(external).membership_tag.has_value());
  // A commit's auth carries a confirmation tag, a proposal's does not.
  EXPECT_TRUE(round_trip(member).auth.confirmation_tag.has_value());
  EXPECT_FALSE(round_trip(external).auth.confirmation_tag.has_value());
}

TEST(Messages, PrivateMessageContentPaddingMustBeZero) {
  // Encoded as 05 and the five data bytes, 02 and the signature 5151, then three zero bytes.
  // Application data has no confirmation tag, and the padding has no length of its own.
  const mls::PrivateMessageContent content{mls::ApplicationData{from_hex("68656c6c6f")}, {from_hex("5151"), {}}, 3};
  mls::tls::Writer w;
  content.encode(w);
  EXPECT_EQ(base::to_hex(w.bytes()), "0568656c6c6f025151000000");

  // The plaintext does not say what it holds, so the content type is passed in. Whatever follows
  // the auth data counts as padding, which is how the decoded value gets its 3 back.
  auto decoded = mls::PrivateMessageContent::decode(w.bytes(), mls::ContentType::application);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, content);

  Bytes nonzero = w.bytes();
  // The last byte is padding, so the content and signature still decode and only the zero check
  // can refuse it.
  nonzero.back() = 0x01;
  auto refused = mls::PrivateMessageContent::decode(nonzero, mls::ContentType::application);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), CodecError::InvalidValue);

  // The same plaintext read as a commit lacks its confirmation tag... and
  // as a proposal is not a proposal.
  EXPECT_FALSE(mls::PrivateMessageContent::decode(w.bytes(), mls::ContentType::proposal).has_value());
}

TEST(Messages, ProtocolMessageGroupAndEpoch) {
  const auto pub = samples::message(samples::public_commit());
  const auto priv = samples::message(samples::private_message());
  const auto welcome = samples::message(samples::welcome());
  ASSERT_NE(pub.group_id(), nullptr);
  EXPECT_EQ(*pub.group_id(), base::u64_be(0x0102030405060708));
  EXPECT_EQ(pub.epoch(), 7u);
  ASSERT_NE(priv.group_id(), nullptr);
  EXPECT_EQ(priv.epoch(), 7u);
  // A Welcome names its group only inside the encrypted GroupInfo, so neither value can be read
  // from the message itself.
  EXPECT_EQ(welcome.group_id(), nullptr);
  EXPECT_EQ(welcome.epoch(), std::nullopt);
  EXPECT_EQ(welcome.wire_format(), mls::WireFormat::mls_welcome);
}

}  // namespace
