#!/usr/bin/env python3
"""Writes the seed corpora fuzz/corpus/<target>/ from the IETF messages vectors.

    fuzz/extract_corpus.py [../shared/mls-test-vectors/messages.json]

Each seed is one encoded structure of the target's type: MLSMessages as
given, the bodies of the Welcome / GroupInfo / KeyPackage messages without
their 4-byte MLSMessage header (version, wire format), the ratchet trees,
and ExternalSenders cut from the key packages' leaf nodes (signature_key
followed by the credential).

Beside them go the hostile shapes (hostile-*), each just large enough to
show its fault and below 4 KiB, the fuzzers' default input length: inputs
whose decoded form would be far larger than they are (empty proposal
references, blank tree nodes, empty Welcome secrets) and leaf indices of
2^31 and more (sender, Remove, GroupInfo signer).
"""
import json
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CASES = 6  # vector cases used per target


def read_vector_length(data, pos):
    """The (length, position after the prefix) of a variable-length vector."""
    first = data[pos]
    size = 1 << (first >> 6)
    length = first & 0x3F
    for b in data[pos + 1:pos + size]:
        length = length << 8 | b
    return length, pos + size


def skip_opaque(data, pos):
    length, pos = read_vector_length(data, pos)
    return pos + length


def external_sender_from_key_package(kp):
    """signature_key and credential of a KeyPackage's leaf node."""
    pos = 4                         # version, cipher_suite
    pos = skip_opaque(kp, pos)      # init_key
    pos = skip_opaque(kp, pos)      # leaf_node.encryption_key
    start = pos
    pos = skip_opaque(kp, pos)      # leaf_node.signature_key
    pos += 2                        # credential_type
    pos = skip_opaque(kp, pos)      # the credential's one vector
    return kp[start:pos]


def vector(body):
    """A variable-length vector of `body` (always the 4-byte prefix form for long bodies)."""
    n = len(body)
    if n < 64:
        return bytes([n]) + body
    if n < 16384:
        return bytes([0x40 | n >> 8, n & 0xFF]) + body
    return bytes([0x80 | n >> 24, n >> 16 & 0xFF, n >> 8 & 0xFF, n & 0xFF]) + body


def public_message(sender_leaf, content_type, content):
    """A PublicMessage from a member: empty group id, epoch 0, no signature or tags."""
    return (b'\x00\x01\x00\x01' + vector(b'') + bytes(8) + b'\x01' + sender_leaf.to_bytes(4, 'big') +
            vector(b'') + bytes([content_type]) + content + vector(b''))


def hostile_seeds(group_info):
    empty_refs = vector(b'\x02\x00' * 256) + b'\x00'  # Commit, no path
    commit = public_message(0, 3, empty_refs) + vector(b'') + vector(b'')  # + confirmation and membership tags
    remove = b'\x00\x03' + (2**31 + 1).to_bytes(4, 'big')
    proposal = public_message(2**31 + 1, 2, remove) + vector(b'')  # + membership tag
    # GroupInfo: its group context, extensions and confirmation tag, then the signer.
    pos = 4
    pos = skip_opaque(group_info, pos) + 8      # group_id, epoch
    pos = skip_opaque(group_info, pos)          # tree_hash
    pos = skip_opaque(group_info, pos)          # confirmed_transcript_hash
    pos = skip_opaque(group_info, pos)          # group context extensions
    pos = skip_opaque(group_info, pos)          # extensions
    pos = skip_opaque(group_info, pos)          # confirmation_tag
    signer = group_info[:pos] + (2**31).to_bytes(4, 'big') + group_info[pos + 4:]
    return {
        'message': {'commit-empty-refs': commit, 'sender-index-2-31': proposal},
        'ratchet_tree': {'blank-nodes': vector(bytes(1024))},
        'welcome': {'empty-secrets': b'\x00\x02' + vector(b'\x00\x00\x00' * 256) + vector(b'')},
        'group_info': {'signer-2-31': signer},
    }


def main():
    vectors = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        ROOT, '..', 'shared', 'mls-test-vectors', 'messages.json')
    with open(vectors) as f:
        cases = json.load(f)[:CASES]
    seeds = {name: [] for name in ('message', 'welcome', 'group_info', 'key_package', 'ratchet_tree',
                                   'external_sender')}
    for case in cases:
        raw = {k: bytes.fromhex(v) for k, v in case.items()}
        for field in ('mls_welcome', 'mls_group_info', 'mls_key_package', 'public_message_application',
                      'public_message_proposal', 'public_message_commit', 'private_message'):
            seeds['message'].append(raw[field])
        seeds['welcome'].append(raw['mls_welcome'][4:])
        seeds['group_info'].append(raw['mls_group_info'][4:])
        seeds['key_package'].append(raw['mls_key_package'][4:])
        seeds['ratchet_tree'].append(raw['ratchet_tree'])
        seeds['external_sender'].append(external_sender_from_key_package(raw['mls_key_package'][4:]))
    for name, items in seeds.items():
        directory = os.path.join(ROOT, 'fuzz', 'corpus', 'mls_' + name + '_fuzzer')
        os.makedirs(directory, exist_ok=True)
        for i, item in enumerate(items):
            with open(os.path.join(directory, 'seed-%02d' % i), 'wb') as f:
                f.write(item)
        print('%s: %d seeds' % (directory, len(items)))
    for name, items in hostile_seeds(seeds['group_info'][0]).items():
        directory = os.path.join(ROOT, 'fuzz', 'corpus', 'mls_' + name + '_fuzzer')
        for label, item in items.items():
            with open(os.path.join(directory, 'hostile-' + label), 'wb') as f:
                f.write(item)


if __name__ == '__main__':
    main()
