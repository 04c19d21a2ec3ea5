// Secret tree and sender ratchets beyond secret-tree.json: out-of-order
// tolerance and forward distance refusals, single use of every key, the
// sender side, and the sender-data sample.
#include "mls/secret_tree.h"

#include <gtest/gtest.h>

#include <string>

#include "mls/cipher_suite.h"

namespace base = ::quorlin::base;

namespace {

using base::Bytes;
using mls::LeafCount;
using mls::LeafIndex;
using mls::RatchetType;
using mls::SecretTree;
using mls::SecretTreeError;

// Exercises SecretTree through get, which fetches a named generation, and next, which hands out
// the sender's following one. The trees all grow from this one secret, so separate trees derive
// the same keys and one can check another. Both calls change the tree: keys are used up and the
// window moves, so the order of calls inside a test matters. The closing tests cover the choice of
// ratchet by content type and the sender-data key, which need no tree.
const Bytes kEncryptionSecret(32, 0x5e);

// Four leaves means indexes 0 to 3, so LeafIndex 4 is the first one outside. Without an argument
// the tree runs on the library's default limits.
SecretTree make_tree(mls::SenderRatchetConfig config = {}) {
  return SecretTree(base::to_secret(kEncryptionSecret), LeafCount{4}, config);
}

// The key of `generation` from a tree that walks to it in order.
Bytes in_order_key(LeafIndex leaf, RatchetType type, uint32_t generation) {
  // A new tree for each call keeps the reference apart from the tree under test, whose keys would
  // otherwise be used up. The single get jumps from generation 0 straight to the target, hence the
  // large forward distance; tolerance 0 is enough because nothing behind the target is asked for.
  SecretTree tree = make_tree({.out_of_order_tolerance = 0, .maximum_forward_distance = 100000});
  auto key = tree.get(leaf, type, generation);
  EXPECT_TRUE(key.has_value());
  // On failure the EXPECT has already recorded the error; the empty result avoids reading a
  // missing key and won't match a real one.
  return key.has_value() ? base::to_bytes(key->key) : Bytes{};
}

TEST(SecretTree, OutOfOrderKeysMatchInOrderOnes) {
  SecretTree tree = make_tree();
  // Asking for 4 first skips 0 to 3, which must then be served late, and 5 shows that the ratchet
  // still moves forward afterwards. The default tolerance has to be at least 4, since 0 is fetched
  // while 4 is the newest.
  for (uint32_t generation : {4u, 1u, 3u, 0u, 2u, 5u}) {
    auto key = tree.get(LeafIndex{2}, RatchetType::application, generation);
    ASSERT_TRUE(key.has_value()) << generation;
    EXPECT_EQ(key->generation, generation);
    EXPECT_EQ(key->key.size(), mls::kAeadKeySize);
    EXPECT_EQ(key->nonce.size(), mls::kAeadNonceSize);
    EXPECT_EQ(base::to_bytes(key->key), in_order_key(LeafIndex{2}, RatchetType::application, generation)) << generation;
  }
}

TEST(SecretTree, EveryKeyIsHandedOutOnce) {
  SecretTree tree = make_tree();
  ASSERT_TRUE(tree.get(LeafIndex{1}, RatchetType::handshake, 3).has_value());
  ASSERT_TRUE(tree.get(LeafIndex{1}, RatchetType::handshake, 1).has_value());
  // The two generations were used up by different routes: 3 by advancing the ratchet, 1 from the
  // keys skipped on the way. Both are still within the window, so the error is GenerationConsumed
  // and not GenerationTooOld.
  for (uint32_t generation : {3u, 1u}) {
    auto again = tree.get(LeafIndex{1}, RatchetType::handshake, generation);
    ASSERT_FALSE(again.has_value()) << generation;
    EXPECT_EQ(again.error(), SecretTreeError::GenerationConsumed) << generation;
  }
  // The skipped generations 0 and 2 are still there.
  EXPECT_TRUE(tree.get(LeafIndex{1}, RatchetType::handshake, 0).has_value());
  EXPECT_TRUE(tree.get(LeafIndex{1}, RatchetType::handshake, 2).has_value());
}

TEST(SecretTree, OutOfOrderToleranceBoundsTheWindow) {
  SecretTree tree = make_tree({.out_of_order_tolerance = 3, .maximum_forward_distance = 1000});
  ASSERT_TRUE(tree.get(LeafIndex{0}, RatchetType::application, 10).has_value());
  struct Case {
    uint32_t generation;
    bool available;
  };
  // Newest is 10: 7, 8 and 9 are within 3 behind it; 6 is not.
  for (const auto& c : {Case{6, false}, Case{0, false}, Case{7, true}, Case{9, true}}) {
    // Late fetches do not move the newest generation, so the window stays at 7 to 9 for the whole
    // loop.
    auto key = tree.get(LeafIndex{0}, RatchetType::application, c.generation);
    EXPECT_EQ(key.has_value(), c.available) << c.generation;
    if (!c.available) {
      EXPECT_EQ(key.error(), SecretTreeError::GenerationTooOld) << c.generation;
    }
  }
  // Moving the newest generation on drops keys that fall out of the window.
  ASSERT_TRUE(tree.get(LeafIndex{0}, RatchetType::application, 12).has_value());
  // With 12 as the newest, the window starts at 12 - 3 = 9. Generation 8 was available until that
  // move and was never handed out, so it is reported as too old, not consumed.
  auto dropped = tree.get(LeafIndex{0}, RatchetType::application, 8);
  ASSERT_FALSE(dropped.has_value());
  EXPECT_EQ(dropped.error(), SecretTreeError::GenerationTooOld);
  // 11 was skipped by the jump from 10 to 12 and is one behind, so it was kept.
  EXPECT_TRUE(tree.get(LeafIndex{0}, RatchetType::application, 11).has_value());
}

TEST(SecretTree, ZeroToleranceRefusesEveryLateKey) {
  SecretTree tree = make_tree({.out_of_order_tolerance = 0, .maximum_forward_distance = 1000});
  ASSERT_TRUE(tree.get(LeafIndex{3}, RatchetType::handshake, 2).has_value());
  // Generation 1 was skipped, not used, yet tolerance 0 keeps nothing behind the newest. Going
  // forward to 3 still works.
  auto late = tree.get(LeafIndex{3}, RatchetType::handshake, 1);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error(), SecretTreeError::GenerationTooOld);
  EXPECT_TRUE(tree.get(LeafIndex{3}, RatchetType::handshake, 3).has_value());
}

TEST(SecretTree, MaximumForwardDistanceBoundsJumps) {
  SecretTree tree = make_tree({.out_of_order_tolerance = 5, .maximum_forward_distance = 10});
  // A new ratchet expects generation 0, so 11 is a distance of 11 and refused, while 10 is exactly
  // at the limit and allowed.
  auto too_far = tree.get(LeafIndex{0}, RatchetType::application, 11);
  ASSERT_FALSE(too_far.has_value());
  EXPECT_EQ(too_far.error(), SecretTreeError::GenerationTooFarAhead);
  // Measured from the next expected generation, which moves on.
  ASSERT_TRUE(tree.get(LeafIndex{0}, RatchetType::application, 10).has_value());
  // After 10 the next expected is 11, and 21 - 11 = 10 is allowed. The next expected is then 22,
  // so 33 is 11 away and refused.
  EXPECT_TRUE(tree.get(LeafIndex{0}, RatchetType::application, 21).has_value());
  auto still_too_far = tree.get(LeafIndex{0}, RatchetType::application, 33);
  ASSERT_FALSE(still_too_far.has_value());
  EXPECT_EQ(still_too_far.error(), SecretTreeError::GenerationTooFarAhead);
  // A refused jump leaves the ratchet as it was.
  EXPECT_EQ(base::to_bytes(tree.get(LeafIndex{0}, RatchetType::application, 22)->key),
            in_order_key(LeafIndex{0}, RatchetType::application, 22));
}

TEST(SecretTree, SenderKeysMatchReceiverKeys) {
  SecretTree sender = make_tree();
  SecretTree receiver = make_tree();
  for (uint32_t expected = 0; expected < 3; ++expected) {
    // next takes no generation: the sender's ratchet counts from 0 by itself, and the receiver has
    // to ask for the number it reports.
    auto sent = sender.next(LeafIndex{1}, RatchetType::application);
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(sent->generation, expected);
    auto received = receiver.get(LeafIndex{1}, RatchetType::application, expected);
    ASSERT_TRUE(received.has_value());
    EXPECT_EQ(base::to_bytes(sent->key), base::to_bytes(received->key));
    EXPECT_EQ(base::to_bytes(sent->nonce), base::to_bytes(received->nonce));
  }
  // The handshake ratchet and the other leaves' ratchets are separate.
  auto handshake = sender.next(LeafIndex{1}, RatchetType::handshake);
  // Leaf 1's application ratchet has already given out three keys, so a generation of 0 here shows
  // that neither ratchet shares its counter.
  auto other_leaf = sender.next(LeafIndex{0}, RatchetType::application);
  ASSERT_TRUE(handshake.has_value() && other_leaf.has_value());
  EXPECT_EQ(handshake->generation, 0u);
  EXPECT_EQ(other_leaf->generation, 0u);
  // Both sides are generation 0, so a difference can come only from the ratchet type here, and
  // only from the leaf in the next check.
  EXPECT_NE(base::to_bytes(handshake->key), in_order_key(LeafIndex{1}, RatchetType::application, 0));
  EXPECT_NE(base::to_bytes(other_leaf->key), in_order_key(LeafIndex{1}, RatchetType::application, 0));
}

TEST(SecretTree, RefusesLeavesOutsideTheTree) {
  SecretTree tree = make_tree();
  auto get = tree.get(LeafIndex{4}, RatchetType::application, 0);
  ASSERT_FALSE(get.has_value());
  EXPECT_EQ(get.error(), SecretTreeError::LeafOutOfRange);
  auto next = tree.next(LeafIndex{4}, RatchetType::handshake);
  ASSERT_FALSE(next.has_value());
  EXPECT_EQ(next.error(), SecretTreeError::LeafOutOfRange);
}

TEST(SecretTree, LeafCountsThatAreNotPowersOfTwo) {
  // Three leaves sit in the four-leaf tree: the same secrets, one leaf fewer.
  SecretTree three(base::to_secret(kEncryptionSecret), LeafCount{3});
  // The reference key comes from a four-leaf tree. Equality shows that three leaves are laid out
  // in the same shape, since another shape would derive leaf 2's secret along a different path.
  auto key = three.get(LeafIndex{2}, RatchetType::application, 0);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(base::to_bytes(key->key), in_order_key(LeafIndex{2}, RatchetType::application, 0));
  // Leaf 3 has a place in the four-leaf shape but is still refused: the bound is the leaf count,
  // not the rounded-up width.
  auto outside = three.get(LeafIndex{3}, RatchetType::application, 0);
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error(), SecretTreeError::LeafOutOfRange);
}

TEST(SecretTree, ContentTypesChooseTheirRatchet) {
  EXPECT_EQ(mls::ratchet_type(mls::ContentType::application), RatchetType::application);
  // Proposals and commits draw on one ratchet, so they share a single run of generations.
  EXPECT_EQ(mls::ratchet_type(mls::ContentType::proposal), RatchetType::handshake);
  EXPECT_EQ(mls::ratchet_type(mls::ContentType::commit), RatchetType::handshake);
}

TEST(SenderData, SampleIsTheFirstHashLengthOfTheCiphertext) {
  const Bytes secret(32, 0x09);
  // Shorter than KDF.Nh: the whole ciphertext (computed independently).
  auto short_sample = mls::sender_data_key_nonce(secret, base::view("short"));
  ASSERT_TRUE(short_sample.has_value());
  // Fixed values catch a mistake that comparing two results of the same function would miss. The
  // 32 hex digits are a 16-byte key, and the 24 below a 12-byte nonce.
  EXPECT_EQ(base::to_hex(base::to_bytes(short_sample->key)), "6b2b4eb1b14015095c99f04d74305405");
  EXPECT_EQ(base::to_hex(base::to_bytes(short_sample->nonce)), "16693475da8a5615d9ddf362");

  // Bytes after the first 32 do not matter; the first 32 all do.
  Bytes ciphertext(48, 0xab);
  Bytes longer = ciphertext;
  // Index 40 lies past the 32-byte sample, so a longer sample that reached it would make a and b
  // differ.
  longer[40] ^= 1;
  Bytes changed = ciphertext;
  // Index 31 is the last byte of the sample; a sample one byte too short would make a and c equal.
  changed[31] ^= 1;
  auto a = mls::sender_data_key_nonce(secret, ciphertext);
  auto b = mls::sender_data_key_nonce(secret, longer);
  auto c = mls::sender_data_key_nonce(secret, changed);
  ASSERT_TRUE(a.has_value() && b.has_value() && c.has_value());
  EXPECT_EQ(base::to_bytes(a->key), base::to_bytes(b->key));
  EXPECT_EQ(base::to_bytes(a->nonce), base::to_bytes(b->nonce));
  EXPECT_NE(base::to_bytes(a->key), base::to_bytes(c->key));
}

}  // namespace
