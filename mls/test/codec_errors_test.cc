// Refusals of the top-level decoders (MLSMessage, Welcome, KeyPackage,
// GroupInfo, ExternalSender, ratchet_tree): every truncation, a trailing
// byte, and a table of hand-made bad encodings, each refused with the codec
// error that names the fault.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "mls/commit.h"
#include "mls/messages.h"
#include "mls/tree_math.h"
#include "sample_messages.h"

namespace base = ::quorlin::base;
namespace diag = ::quorlin::diag;

namespace {

using base::Bytes;
using mls::tls::CodecError;
using mls::tls::Writer;
namespace samples = mls_samples;

using Decoder = std::function<mls::tls::Result<void>(base::ByteView)>;

// The decoded value is dropped and just success or the codec error is passed on, so decoders of
// unrelated types share one signature and fit in one table.
template <class T>
Decoder decoder() {
  return [](base::ByteView bytes) -> mls::tls::Result<void> {
    TRY_VOID(mls::tls::deserialize<T>(bytes));
    return {};
  };
}

// Uses EXPECT because a gtest ASSERT returns without a value and does not compile in a function
// that returns one. If serializing fails, the failure is recorded and the caller goes on with
// empty bytes.
template <class T>
Bytes encode(const T& value) {
  auto bytes = mls::tls::serialize(value);
  EXPECT_TRUE(bytes.has_value());
  return bytes.has_value() ? *bytes : Bytes{};
}

Bytes concat(std::initializer_list<base::ByteView> parts) {
  Bytes out;
  for (auto part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

struct Sample {
  std::string name;
  Decoder decode;
  Bytes bytes;
};

// Each decoder has to match the type encoded beside it. MLSMessage recurs with different bodies so
// that cuts and extra bytes land in each of those branches.
std::vector<Sample> valid_samples() {
  return {
      {"ExternalSender", decoder<mls::ExternalSender>(), encode(samples::external_sender())},
      {"KeyPackage", decoder<mls::KeyPackage>(), encode(samples::key_package(1))},
      {"GroupInfo", decoder<mls::GroupInfo>(), encode(samples::group_info())},
      {"Welcome", decoder<mls::Welcome>(), encode(samples::welcome())},
      {"ratchet_tree", decoder<mls::RatchetTreeExtension>(), encode(samples::ratchet_tree())},
      {"MLSMessage(public commit)", decoder<mls::MLSMessage>(), encode(samples::message(samples::public_commit()))},
      {"MLSMessage(external proposal)", decoder<mls::MLSMessage>(),
       encode(samples::message(samples::external_proposal()))},
      {"MLSMessage(private)", decoder<mls::MLSMessage>(), encode(samples::message(samples::private_message()))},
      {"MLSMessage(welcome)", decoder<mls::MLSMessage>(), encode(samples::message(samples::welcome()))},
      {"MLSMessage(group info)", decoder<mls::MLSMessage>(), encode(samples::message(samples::group_info()))},
      {"MLSMessage(key package)", decoder<mls::MLSMessage>(), encode(samples::message(samples::key_package(2)))},
  };
}

// A cut in a fixed-size field leaves too few bytes, and a cut in a vector leaves a length prefix
// that promises more than remains. Both have to come out as EndOfData. The full sample is decoded
// first, since a sample that is refused at full length would prove nothing.
TEST(CodecErrors, EveryTruncationIsEndOfData) {
  for (const auto& sample : valid_samples()) {
    ASSERT_TRUE(sample.decode(sample.bytes).has_value()) << sample.name;
    for (size_t length = 0; length < sample.bytes.size(); ++length) {
      auto result = sample.decode(base::ByteView(sample.bytes).first(length));
      ASSERT_FALSE(result.has_value()) << sample.name << " truncated to " << length;
      EXPECT_EQ(result.error(), CodecError::EndOfData) << sample.name << " truncated to " << length;
    }
  }
}

TEST(CodecErrors, TrailingBytesAreRefused) {
  for (const auto& sample : valid_samples()) {
    // 0x00 and 0x01 could pass for a presence flag and 0x00 for an empty vector, while 0xff is
    // neither, so the refusal must not depend on what the byte holds.
    for (uint8_t extra : {0x00, 0x01, 0xff}) {
      Bytes bytes = sample.bytes;
      bytes.push_back(extra);
      auto result = sample.decode(bytes);
      ASSERT_FALSE(result.has_value()) << sample.name;
      EXPECT_EQ(result.error(), CodecError::TrailingData) << sample.name;
    }
  }
}

// The start of an MLSMessage: version and wire format.
Bytes message_header(uint16_t version, uint16_t wire_format) {
  Writer w;
  // Both fields are big-endian, so message_header(1, 2) gives 00 01 00 02. Where nothing follows,
  // a bad value has to be refused before the decoder looks for a body and reports EndOfData.
  w.u16(version);
  w.u16(wire_format);
  return w.take();
}

// A PublicMessage's FramedContent up to the sender type.
Bytes public_message_up_to_sender(uint8_t sender_type) {
  Writer w;
  // Version 1 and wire format 1, then the group id with its length prefix and epoch 7. All of
  // these are valid, so the sender type, or what the caller appends, is the first fault met.
  // Sender type 3 carries no fields of its own, so an empty authenticated_data (00) and a content
  // type can follow it directly.
  w.u16(1);
  w.u16(1);
  w.opaque(base::u64_be(1));
  w.u64(7);
  w.u8(sender_type);
  return w.take();
}

// An ExternalSender whose signature key is written with `prefix`.
Bytes external_sender_with_key_prefix(std::initializer_list<uint8_t> prefix, size_t key_size) {
  // Raw bytes, because a Writer works out the prefix itself and the cases need malformed ones. The
  // prefix need not agree with key_size: 80 01 00 00 declares 65536 bytes ahead of a key of 65.
  Bytes out(prefix);
  Bytes key = samples::pattern(key_size, 1);
  out.insert(out.end(), key.begin(), key.end());
  Bytes credential = encode(mls::Credential::basic(base::u64_be(42)));
  out.insert(out.end(), credential.begin(), credential.end());
  return out;
}

// A ratchet tree whose one leaf node stops at its leaf_node_source byte.
Bytes tree_with_leaf_source(uint8_t source) {
  const mls::LeafNode leaf = samples::leaf_node(1);
  Writer w;
  // The vector's length is worked out from what the callback writes, so it matches the shortened
  // leaf and decoding gets as far as the source byte. The fields have to be in LeafNode's wire
  // order.
  w.vector([&](Writer& tree) {
    tree.u8(1);  // present
    tree.u8(1);  // leaf
    mls::tls::encode(tree, leaf.encryption_key);
    mls::tls::encode(tree, leaf.signature_key);
    mls::tls::encode(tree, leaf.credential);
    mls::tls::encode(tree, leaf.capabilities);
    // A known source would lead the decoder on to missing fields and EndOfData, so
    // InvalidEnumValue shows that the value is checked on reading.
    tree.u8(source);
  });
  return w.take();
}

// The exact error matters because some of these inputs also end too early, and a check for mere
// refusal could pass for the wrong reason.
struct BadEncoding {
  std::string name;
  Decoder decode;
  Bytes bytes;
  CodecError error;
};

std::vector<BadEncoding> bad_encodings() {
  const Bytes key_package = encode(samples::key_package(1));
  // The first two bytes are the cipher suite, kept so that decoding reaches the secrets vector; bf
  // ff ff ff then declares 1073741823 bytes. In 00 02 03 01 aa 00 00 the vector holds three bytes,
  // 01 aa 00: a one-byte reference and an empty KEM output. The last 00 lies outside it and must
  // not be taken for the entry's missing ciphertext.
  const Bytes welcome = encode(samples::welcome());
  const Bytes group_context = encode(samples::group_context());
  const Bytes external_proposal = encode(samples::message(samples::external_proposal()));
  // Encoded without the MLSMessage header, which the case puts in front. The 9 + 8 bytes kept are
  // the group id with its length byte and the epoch, so the next byte is the content type.
  const Bytes private_message = encode(samples::private_message());

  // The top two bits of a length prefix give its size: 00 one byte, up to 63; 01 two bytes, up to
  // 16383; 10 four bytes; 11 is invalid. So 40 05 says 5, which fits one byte, and 80 00 00 41
  // says 65, which fits two: both are refused although the length itself is right.
  std::vector<BadEncoding> cases = {
      // Length prefixes.
      {"ExternalSender, empty input", decoder<mls::ExternalSender>(), {}, CodecError::EndOfData},
      {"ExternalSender, key length 5 in two bytes (40 05)", decoder<mls::ExternalSender>(),
       external_sender_with_key_prefix({0x40, 0x05}, 5), CodecError::NonMinimalLength},
      {"ExternalSender, key length 65 in four bytes", decoder<mls::ExternalSender>(),
       external_sender_with_key_prefix({0x80, 0x00, 0x00, 0x41}, 65), CodecError::NonMinimalLength},
      {"ExternalSender, prefix 11", decoder<mls::ExternalSender>(),
       external_sender_with_key_prefix({0xc0, 0x00, 0x00, 0x41}, 65), CodecError::InvalidLengthPrefix},
      {"ExternalSender, key length beyond the input", decoder<mls::ExternalSender>(),
       external_sender_with_key_prefix({0x80, 0x01, 0x00, 0x00}, 65), CodecError::EndOfData},
      {"Welcome, secrets vector longer than the input", decoder<mls::Welcome>(),
       concat({base::ByteView(welcome).first(2), Bytes{0xbf, 0xff, 0xff, 0xff}}), CodecError::EndOfData},
      {"Welcome, secrets vector ending inside an entry", decoder<mls::Welcome>(),
       Bytes{0x00, 0x02, 0x03, 0x01, 0xaa, 0x00, 0x00}, CodecError::EndOfData},
      // Enumerations without room for new values.
      {"MLSMessage, version 0", decoder<mls::MLSMessage>(), message_header(0, 1), CodecError::InvalidEnumValue},
      {"MLSMessage, version 2", decoder<mls::MLSMessage>(), message_header(2, 1), CodecError::InvalidEnumValue},
      {"MLSMessage, wire format 0", decoder<mls::MLSMessage>(), message_header(1, 0), CodecError::InvalidEnumValue},
      {"MLSMessage, wire format 6", decoder<mls::MLSMessage>(), message_header(1, 6), CodecError::InvalidEnumValue},
      {"MLSMessage, sender type 0", decoder<mls::MLSMessage>(), public_message_up_to_sender(0),
       CodecError::InvalidEnumValue},
      {"MLSMessage, sender type 5", decoder<mls::MLSMessage>(), public_message_up_to_sender(5),
       CodecError::InvalidEnumValue},
      {"MLSMessage, content type 4", decoder<mls::MLSMessage>(),
       concat({public_message_up_to_sender(3), Bytes{0x00, 0x04}}), CodecError::InvalidEnumValue},
      {"MLSMessage, private content type 0", decoder<mls::MLSMessage>(),
       concat({message_header(1, 2), base::ByteView(private_message).first(9 + 8), Bytes{0x00}}),
       CodecError::InvalidEnumValue},
      {"KeyPackage, version 2", decoder<mls::KeyPackage>(),
       concat({Bytes{0x00, 0x02}, base::ByteView(key_package).subspan(2)}), CodecError::InvalidEnumValue},
      {"GroupInfo, group context version 0", decoder<mls::GroupInfo>(),
       concat({Bytes{0x00, 0x00}, base::ByteView(group_context).subspan(2)}), CodecError::InvalidEnumValue},
      {"ratchet_tree, node type 3", decoder<mls::RatchetTreeExtension>(), Bytes{0x03, 0x01, 0x03, 0x00},
       CodecError::InvalidEnumValue},
      {"ratchet_tree, leaf node source 0", decoder<mls::RatchetTreeExtension>(), tree_with_leaf_source(0),
       CodecError::InvalidEnumValue},
      {"ratchet_tree, leaf node source 4", decoder<mls::RatchetTreeExtension>(), tree_with_leaf_source(4),
       CodecError::InvalidEnumValue},
      // Presence flags of optional values.
      {"ratchet_tree, node presence flag 2", decoder<mls::RatchetTreeExtension>(), Bytes{0x01, 0x02},
       CodecError::InvalidOptionalFlag},
      {"Commit, path presence flag 2", decoder<mls::Commit>(), Bytes{0x00, 0x02}, CodecError::InvalidOptionalFlag},
      // The select of the sender decides what follows: an external sender's
      // PublicMessage has no membership tag.
      {"MLSMessage, membership tag after an external sender", decoder<mls::MLSMessage>(),
       concat({external_proposal, encode(samples::pattern(32, 1))}), CodecError::TrailingData},
  };
  // A commit whose proposal list holds a ProposalOrRef of type 3.
  cases.push_back({"Commit, ProposalOrRef type 3", decoder<mls::Commit>(), Bytes{0x02, 0x03, 0x00, 0x00},
                   CodecError::InvalidEnumValue});
  // A PreSharedKeyID of an unknown type, and a resumption usage 0.
  cases.push_back(
      {"PreSharedKey, psktype 3", decoder<mls::PreSharedKey>(), Bytes{0x03, 0x00, 0x00}, CodecError::InvalidEnumValue});
  // Type 2 is a valid resumption PSK, so decoding goes on to the second byte, the usage, and
  // refuses the 0 there.
  cases.push_back({"PreSharedKey, resumption usage 0", decoder<mls::PreSharedKey>(), Bytes{0x02, 0x00, 0x00},
                   CodecError::InvalidEnumValue});
  return cases;
}

TEST(CodecErrors, BadEncodingsAreRefusedWithTheirError) {
  for (const auto& c : bad_encodings()) {
    auto result = c.decode(c.bytes);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name << ": got " << diag::text(result.error());
  }
}

// A vector holding `count` copies of `element`.
Bytes repeated(const Bytes& element, size_t count) {
  Writer w;
  w.vector([&](Writer& out) {
    // Elements go in without a prefix of their own, and the vector's prefix counts bytes, not
    // elements: 20000 copies of two bytes give 40000, written as 80 00 9c 40.
    for (size_t i = 0; i < count; ++i) out.raw(element);
  });
  return w.take();
}

// Inputs whose decoded form would be far larger than they are: refused by
// the limit that names them, while the same shapes within the limit, or
// with real content, decode.
TEST(CodecErrors, InputsAreDecodedWithinTheirLimits) {
  const Bytes empty_ref{0x02, 0x00};  // ProposalOrRef: a reference of no bytes
  // A type byte, a length byte and 32 bytes make 34 on the wire. At 16 bytes of memory per byte of
  // input that allows 544, more than the 384 an entry takes, where empty_ref allows 32.
  const Bytes ref = concat({Bytes{0x02}, encode(samples::pattern(32, 3))});
  const Bytes empty_ciphertext{0x00, 0x00};
  const Bytes real_ciphertext = concat({encode(samples::pattern(65, 1)), encode(samples::pattern(48, 2))});
  // A tree of n leaves has 2n - 1 nodes, so 4 leaves give 7. A blank node is a single 00 flag, one
  // byte of input.
  const size_t tree_nodes = mls::node_width(mls::LeafCount{mls::kMaxTreeLeaves});
  struct Case {
    std::string name;
    Decoder decode;
    Bytes bytes;
    std::optional<CodecError> error;
  };
  // An error of nullopt means the input has to decode. The oversized MLSMessage is all zeros, and
  // its version 0 would be InvalidEnumValue if it were read, so MessageTooLarge shows that the
  // size is checked before the first field.
  const std::vector<Case> cases = {
      {"Commit at the proposal limit", decoder<mls::Commit>(),
       concat({repeated(ref, mls::kMaxProposalsPerCommit), Bytes{0x00}}), std::nullopt},
      {"Commit beyond the proposal limit", decoder<mls::Commit>(),
       concat({repeated(ref, mls::kMaxProposalsPerCommit + 1), Bytes{0x00}}), CodecError::TooManyProposals},
      // 384 bytes in memory for 2 on the wire.
      {"Commit of empty references", decoder<mls::Commit>(), concat({repeated(empty_ref, 20000), Bytes{0x00}}),
       CodecError::DecodeBudgetExceeded},
      {"ratchet_tree of the largest tree's blank nodes", decoder<mls::RatchetTreeExtension>(),
       repeated(Bytes{0x00}, tree_nodes), std::nullopt},
      {"ratchet_tree of one node more", decoder<mls::RatchetTreeExtension>(), repeated(Bytes{0x00}, tree_nodes + 1),
       CodecError::TreeTooLarge},
      // 48 bytes in memory for 2 on the wire, against 16 per byte.
      {"HPKECiphertexts of no bytes", decoder<std::vector<mls::HPKECiphertext>>(), repeated(empty_ciphertext, 20000),
       CodecError::DecodeBudgetExceeded},
      {"HPKECiphertexts with their keys", decoder<std::vector<mls::HPKECiphertext>>(), repeated(real_ciphertext, 20000),
       std::nullopt},
      {"MLSMessage longer than the largest message", decoder<mls::MLSMessage>(),
       Bytes(mls::tls::kMaxMessageSize + 1, 0x00), CodecError::MessageTooLarge},
  };
  for (const Case& c : cases) {
    auto result = c.decode(c.bytes);
    if (!c.error) {
      // gtest evaluates the streamed text when the expectation fails, so error() is not called on
      // a result that succeeded.
      EXPECT_TRUE(result.has_value()) << c.name << ": " << diag::text(result.error());
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error(), *c.error) << c.name << ": got " << diag::text(result.error());
    }
  }
}

}  // namespace
