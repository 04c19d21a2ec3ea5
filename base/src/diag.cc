/*
 * Builds trees of nodes and writes them as text. The factories set just the members their kind
 * uses, and numbers and booleans become verbatim text at once, so writing needs no number
 * formatting. render starts from an empty string and write appends to it, calling itself for
 * carried items, so one buffer serves the whole tree. enum_member_name stands apart: it cuts one
 * name out of the list that the macros turn into a string.
 */
#include "base/diag.h"

#include <cstdio>

namespace quorlin::diag {

Node Node::unit(std::string_view name) {
  Node n;
  n.kind_ = Kind::kUnit;
  n.name_ = name;
  return n;
}

Node Node::tuple(std::string_view name, std::vector<Node> items) {
  Node n;
  n.kind_ = Kind::kTuple;
  n.name_ = name;
  n.items_ = std::move(items);
  return n;
}

// NOLINTNEXTLINE(performance-unnecessary-value-param): the fields are moved out one by one
Node Node::record(std::string_view name, std::vector<std::pair<std::string, Node>> fields) {
  Node n;
  n.kind_ = Kind::kRecord;
  n.name_ = name;
  // Names and values go into parallel vectors; write pairs them by index, so both must stay the
  // same length.
  for (auto& [field, value] : fields) {
    n.field_names_.push_back(std::move(field));
    n.items_.push_back(std::move(value));
  }
  return n;
}

Node Node::integer(uint64_t value) { return raw(std::to_string(value)); }
Node Node::signed_integer(int64_t value) { return raw(std::to_string(value)); }
Node Node::boolean(bool value) { return raw(value ? "true" : "false"); }

Node Node::text(std::string_view value) {
  Node n;
  n.kind_ = Kind::kText;
  n.name_ = value;
  return n;
}

Node Node::raw(std::string_view value) {
  Node n;
  n.kind_ = Kind::kRaw;
  n.name_ = value;
  return n;
}

namespace {

void write_quoted(std::string_view text, std::string& out) {
  out.push_back('"');
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += buf;
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

}  // namespace

void Node::write(std::string& out) const {
  switch (kind_) {
    case Kind::kUnit:
    case Kind::kRaw: out += name_; return;
    case Kind::kText: write_quoted(name_, out); return;
    case Kind::kTuple:
      out += name_;
      out.push_back('(');
      for (size_t i = 0; i < items_.size(); ++i) {
        if (i > 0) out += ", ";
        items_[i].write(out);
      }
      out.push_back(')');
      return;
    case Kind::kRecord:
      out += name_;
      // A record without fields is written as its bare name, whereas an empty tuple keeps its
      // parentheses.
      if (items_.empty()) return;
      out += " { ";
      for (size_t i = 0; i < items_.size(); ++i) {
        if (i > 0) out += ", ";
        out += field_names_[i];
        out += ": ";
        items_[i].write(out);
      }
      out += " }";
      return;
  }
}

std::string Node::render() const {
  std::string out;
  write(out);
  return out;
}

// Skips `index` commas and trims the piece found: for "A, B, C" and index 1 the piece is " B",
// giving "B". Too large an index gives "?". DIAG_ENUM passes the enumerator's value as the index,
// so its members must keep the default values 0, 1, 2 and so on. The result points into `names`,
// which must outlive it.
std::string_view enum_member_name(std::string_view names, size_t index) {
  size_t start = 0;
  for (size_t i = 0; i < index; ++i) {
    start = names.find(',', start);
    if (start == std::string_view::npos) return "?";
    ++start;
  }
  size_t end = names.find(',', start);
  std::string_view name = names.substr(start, end == std::string_view::npos ? names.size() - start : end - start);
  while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  return name;
}

}  // namespace quorlin::diag
