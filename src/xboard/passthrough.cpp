#include "xboard/passthrough.h"

#include <algorithm>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>

#include "base/json.h"
#include "base/json_handler.h"
#include "xboard/redact.h"

namespace xboard {

namespace {

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// What the refusal rule needs of one top-level member named "data" or "status" in any case.
struct verdictMember {
  std::string key;
  bool dataFalse = false;   // the value is the boolean false
  bool statusFail = false;  // the value is the string "fail" or "error"
};

class redactor : public base::json::parserHandlerBase {
 public:
  explicit redactor(std::string_view host) : host_(host) {}

  bool on_object_begin(error_code&) { return begin(true); }
  bool on_array_begin(error_code&) { return begin(false); }
  bool on_object_end(std::size_t, error_code&) { return end(); }
  bool on_array_end(std::size_t, error_code&) { return end(); }

  bool on_key_part(string_view s, std::size_t, error_code&) {
    pending_.append(s.data(), s.size());
    return true;
  }
  bool on_key(string_view s, std::size_t, error_code&) {
    std::string key = take(s);
    if (skipDepth_ > 0) return true;
    Frame& top = stack_.back();
    top.skipNext = sensitiveResponseKey(key) || containsHost(key);
    top.key = std::move(key);
    return true;
  }

  bool on_string_part(string_view s, std::size_t, error_code&) {
    pending_.append(s.data(), s.size());
    return true;
  }
  bool on_string(string_view s, std::size_t, error_code&) {
    std::string text = take(s);
    noteVerdict(false, text == "fail" || text == "error");
    if (skipScalar()) return true;
    std::string out;
    base::json::appendWebString(out, containsHost(text) ? std::string_view() : std::string_view(text));
    add(std::move(out));
    return true;
  }

  bool on_number_part(string_view s, error_code&) {
    pending_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t, string_view s, error_code&) { return number(s); }
  bool on_uint64(std::uint64_t, string_view s, error_code&) { return number(s); }
  bool on_double(double, string_view s, error_code&) { return number(s); }

  bool on_bool(bool b, error_code&) {
    noteVerdict(!b, false);
    if (skipScalar()) return true;
    add(b ? "true" : "false");
    return true;
  }
  bool on_null(error_code&) {
    noteVerdict(false, false);
    if (skipScalar()) return true;
    add("null");
    return true;
  }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

  std::string& result() { return root_; }

  // The refusal rule on the decoded top-level object: "data" found exactly, else the first member
  // whose name matches without regard to case (each name with its last value).
  bool refused() const {
    auto find = [&](std::string_view name) -> const verdictMember* {
      const verdictMember* exact = nullptr;
      for (const auto& m : verdicts_) {
        if (m.key == name) exact = &m;
      }
      if (exact) return exact;
      for (const auto& m : verdicts_) {
        if (equalFoldASCII(m.key, name)) return lastOf(m.key);
      }
      return nullptr;
    };
    const verdictMember* data = find("data");
    if (data && data->dataFalse) return true;
    const verdictMember* status = find("status");
    return status && status->statusFail;
  }

 private:
  struct Frame {
    bool object = false;
    bool skipNext = false;  // the value of the current key is left out
    std::string key;
    std::string array;  // arrays: the elements written so far
    bool anyItem = false;
    std::vector<std::pair<std::string, std::string>> members;  // objects: name and written value
  };

  bool containsHost(std::string_view text) const { return containsEndpointHost(text, host_); }

  const verdictMember* lastOf(const std::string& key) const {
    const verdictMember* last = nullptr;
    for (const auto& m : verdicts_) {
      if (m.key == key) last = &m;
    }
    return last;
  }

  std::string take(string_view last) {
    if (pending_.empty()) return std::string(last.data(), last.size());
    pending_.append(last.data(), last.size());
    std::string out = std::move(pending_);
    pending_.clear();
    return out;
  }

  // True when the scalar now read is left out (inside a left-out value, or under a left-out key).
  bool skipScalar() {
    if (skipDepth_ > 0) return true;
    if (!stack_.empty() && stack_.back().object && stack_.back().skipNext) {
      stack_.back().skipNext = false;
      return true;
    }
    return false;
  }

  bool begin(bool object) {
    noteVerdict(false, false);
    if (skipDepth_ > 0) {
      ++skipDepth_;
      return true;
    }
    if (!stack_.empty() && stack_.back().object && stack_.back().skipNext) {
      stack_.back().skipNext = false;
      skipDepth_ = 1;
      return true;
    }
    Frame f;
    f.object = object;
    stack_.push_back(std::move(f));
    return true;
  }

  bool end() {
    if (skipDepth_ > 0) {
      --skipDepth_;
      return true;
    }
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    std::string out;
    if (!f.object) {
      out.reserve(f.array.size() + 3);  // one byte to spare for the line feed the reply adds
      out += '[';
      out += f.array;
      out += ']';
    } else {
      auto& m = f.members;
      // A repeated name keeps its last value; then byte order of the names.
      std::stable_sort(m.begin(), m.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      std::vector<std::pair<std::string, std::string>*> kept;
      for (size_t i = 0; i < m.size(); ++i) {
        if (i + 1 < m.size() && m[i + 1].first == m[i].first) continue;
        kept.push_back(&m[i]);
      }
      size_t size = 3;  // braces, and one byte to spare for the line feed the reply adds
      for (auto* p : kept) size += p->first.size() + p->second.size() + 8;
      out.reserve(size);
      out += '{';
      for (size_t i = 0; i < kept.size(); ++i) {
        if (i) out += ',';
        base::json::appendWebString(out, kept[i]->first);
        out += ':';
        out += kept[i]->second;
        std::string().swap(kept[i]->second);
      }
      out += '}';
    }
    add(std::move(out));
    return true;
  }

  bool number(string_view s) {
    std::string text = take(s);
    noteVerdict(false, false);
    if (skipScalar()) return true;
    add(std::move(text));
    return true;
  }

  // Members of the top-level object named "data" or "status" in any case, for the refusal rule.
  void noteVerdict(bool isFalse, bool isFail) {
    if (skipDepth_ > 0 || stack_.size() != 1 || !stack_.front().object) return;
    const std::string& key = stack_.front().key;
    if (!equalFoldASCII(key, "data") && !equalFoldASCII(key, "status")) return;
    verdicts_.push_back(verdictMember{key, isFalse, isFail});
  }

  void add(std::string encoded) {
    if (stack_.empty()) {
      root_ = std::move(encoded);
      return;
    }
    Frame& top = stack_.back();
    if (top.object) {
      top.members.emplace_back(std::move(top.key), std::move(encoded));
    } else {
      if (top.anyItem) top.array += ',';
      top.anyItem = true;
      top.array += encoded;
    }
  }

  std::string_view host_;
  std::vector<Frame> stack_;
  std::string pending_;
  std::string root_;
  int skipDepth_ = 0;
  std::vector<verdictMember> verdicts_;
};

}  // namespace

base::Result<passedAnswer> passAnswer(std::string_view body, std::string_view host) {
  try {
    boost::json::parse_options po;
    po.max_depth = base::json::ParseOptions{}.maxDepth;
    boost::json::basic_parser<redactor> parser(po, host);
    boost::json::error_code ec;
    parser.write_some(false, body.data(), body.size(), ec);
    if (ec || !parser.done()) return base::err("invalid JSON");
    passedAnswer out;
    out.refused = parser.handler().refused();
    out.json = std::move(parser.handler().result());
    return out;
  } catch (const std::exception&) {
    return base::err("JSON input too large");
  }
}

}  // namespace xboard
