// The node preparation core: the reduced configuration of the private Clash core, its start with
// readiness, its idle timer and its stop. The adapter's nodeCall decides when it is used.
//
// The reduced configuration is produced from the parser's event stream rather than from a node
// tree: a subscription of thousands of nodes is copied through the emitter as it is read, so the
// service holds little more than the profile and the output at any time. Only the small parts that
// are looked into (DNS and the node providers) become trees.
#include "openclash/prepared_core.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/emitter.h>
#include <yaml-cpp/emittermanip.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/parser.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <istream>
#include <map>
#include <mutex>
#include <set>
#include <streambuf>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/util.h"

namespace openclash {

using base::Clock;
using base::Context;

namespace {

const char kMsgNoProfile[] = "请先更新订阅";
const char kMsgProfileRead[] = "订阅读取失败";
const char kMsgUnusable[] = "订阅配置无法用于节点准备";
const char kMsgProviderFormat[] = "订阅节点提供方格式无效";
const char kMsgLocalProvider[] = "本地文件节点提供方请使用 OpenClash 原生页面管理";
const char kMsgSecret[] = "节点准备授权失败";
const char kMsgReadyTimeout[] = "节点准备超时，请重试";
const char kMsgCoreExited[] = "原装内核无法准备订阅节点，请检查订阅配置";

// Top-level keys copied from the profile unchanged.
const char* const kCopiedKeys[] = {"proxies",       "proxy-groups",   "hosts",        "global-client-fingerprint",
                                   "global-ua",     "tcp-concurrent", "unified-delay"};
// DNS lists taken from the profile when they keep at least one usable entry.
const char* const kDNSLists[] = {"default-nameserver", "nameserver", "proxy-server-nameserver"};

// Nesting deeper than this (aliases included) makes a profile unusable; it also bounds the
// recursion over the small trees.
constexpr int kMaxDepth = 4096;

const char kStrTag[] = "tag:yaml.org,2002:str";
const char kMergeTag[] = "tag:yaml.org,2002:merge";

// An error of the reduction; caught at its entry point and returned as a value.
struct reductionError {
  const char* message;
};

// ---------------------------------------------------------------------------------------------
// Scalars

bool isNullPlain(std::string_view v) { return v.empty() || v == "~" || v == "null" || v == "Null" || v == "NULL"; }

bool digitsIn(std::string_view s, int base) {
  if (s.empty() || s.front() == '_' || s.back() == '_') return false;
  for (char c : s) {
    if (c == '_') continue;
    int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : 99;
    if (d >= base) return false;
  }
  return true;
}

// Integers as the core's YAML reader resolves plain scalars: decimal, and 0x / 0o / 0b / leading-0
// octal forms, with an optional sign.
bool isIntPlain(std::string_view v) {
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) v.remove_prefix(1);
  if (v.size() > 2 && v[0] == '0') {
    char p = v[1];
    if (p == 'x' || p == 'X') return digitsIn(v.substr(2), 16);
    if (p == 'o' || p == 'O') return digitsIn(v.substr(2), 8);
    if (p == 'b' || p == 'B') return digitsIn(v.substr(2), 2);
  }
  if (v.size() > 1 && v[0] == '0') return digitsIn(v.substr(1), 8);
  return digitsIn(v, 10);
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?, and the infinities and NaN.
bool isFloatPlain(std::string_view v) {
  static const char* const specials[] = {".nan", ".NaN", ".NAN", ".inf", ".Inf", ".INF", "+.inf",
                                         "+.Inf", "+.INF", "-.inf", "-.Inf", "-.INF"};
  for (auto* s : specials) {
    if (v == s) return true;
  }
  std::size_t i = 0;
  if (i < v.size() && (v[i] == '+' || v[i] == '-')) ++i;
  auto digits = [&] {
    std::size_t start = i;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i;
    return i - start;
  };
  std::size_t whole = digits();
  if (i < v.size() && v[i] == '.') {
    ++i;
    std::size_t frac = digits();
    if (whole == 0 && frac == 0) return false;
  } else if (whole == 0) {
    return false;
  }
  if (i < v.size() && (v[i] == 'e' || v[i] == 'E')) {
    ++i;
    if (i < v.size() && (v[i] == '+' || v[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == v.size();
}

// Whether a scalar is a string once the profile is decoded: quoted, tagged as a string, or plain
// and not read as null, a boolean or a number.
bool isStringScalar(const std::string& tag, const std::string& value) {
  if (tag == "!" || tag == kStrTag) return true;
  if (tag != "?" && !tag.empty()) return false;
  if (isNullPlain(value)) return false;
  if (value == "true" || value == "True" || value == "TRUE" || value == "false" || value == "False" ||
      value == "FALSE") {
    return false;
  }
  return !isIntPlain(value) && !isFloatPlain(value);
}

// Writes a scalar so that it reads back as the same value: quoted input stays quoted (a quoted
// "0123" must not become a number), plain input is left to the emitter, which keeps numbers and
// booleans plain and quotes a plain string only where the context requires it.
void emitScalar(YAML::Emitter& e, const std::string& tag, const std::string& value) {
  if (tag == "!") {
    e << YAML::DoubleQuoted << value;
  } else if (tag == "?" || tag.empty()) {
    if (isNullPlain(value)) {
      e << YAML::Null;
    } else {
      e << value;
    }
  } else {
    e << YAML::VerbatimTag(tag) << value;
  }
}

void emitCollectionProps(YAML::Emitter& e, const std::string& tag, YAML::EmitterStyle::value style) {
  if (!tag.empty() && tag != "?" && tag != "!") e << YAML::VerbatimTag(tag);
  if (style == YAML::EmitterStyle::Flow) e << YAML::Flow;
  if (style == YAML::EmitterStyle::Block) e << YAML::Block;
}

// ---------------------------------------------------------------------------------------------
// Events and small trees

enum class evKind : std::uint8_t { null, scalar, alias, seqStart, seqEnd, mapStart, mapEnd };

struct yamlEvent {
  evKind kind = evKind::null;
  YAML::EmitterStyle::value style = YAML::EmitterStyle::Default;
  YAML::anchor_t anchor = 0;  // of an alias: the node it refers to
  std::string tag;
  std::string value;
};

struct ynode {
  enum class kind : std::uint8_t { null, scalar, seq, map };
  kind k = kind::null;
  YAML::EmitterStyle::value style = YAML::EmitterStyle::Default;
  std::string tag;
  std::string value;
  std::vector<ynode> items;  // a sequence's items; a mapping's keys and values, alternating

  bool isMap() const { return k == kind::map; }
  bool isSeq() const { return k == kind::seq; }
  bool isScalar() const { return k == kind::scalar; }
  bool isString() const { return k == kind::scalar && isStringScalar(tag, value); }
  // A key's text as the decoded map sees it (null keys read as "").
  std::string keyText() const { return k == kind::scalar ? value : std::string(); }
  bool isMergeKey() const { return k == kind::scalar && ((tag == "?" && value == "<<") || tag == kMergeTag); }
};

void emitTree(YAML::Emitter& e, const ynode& n) {
  switch (n.k) {
    case ynode::kind::null:
      e << YAML::Null;
      return;
    case ynode::kind::scalar:
      emitScalar(e, n.tag, n.value);
      return;
    case ynode::kind::seq:
      emitCollectionProps(e, n.tag, n.style);
      e << YAML::BeginSeq;
      for (auto& item : n.items) emitTree(e, item);
      e << YAML::EndSeq;
      return;
    case ynode::kind::map:
      emitCollectionProps(e, n.tag, n.style);
      e << YAML::BeginMap;
      for (auto& item : n.items) emitTree(e, item);
      e << YAML::EndMap;
      return;
  }
}

using nodePairs = std::vector<std::pair<const ynode*, const ynode*>>;

// A mapping's entries with merge keys ("<<") applied as the decoded profile has them: the mapping's
// own keys win over merged ones, and among merged mappings the earlier one wins.
void resolveInto(const ynode& map, nodePairs& out, int depth) {
  if (depth > kMaxDepth) throw reductionError{kMsgUnusable};
  auto has = [&](const std::string& key) {
    return std::any_of(out.begin(), out.end(), [&](auto& p) { return p.first->keyText() == key; });
  };
  std::vector<const ynode*> merges;
  for (std::size_t i = 0; i + 1 < map.items.size(); i += 2) {
    const ynode& key = map.items[i];
    if (key.isMergeKey()) {
      merges.push_back(&map.items[i + 1]);
      continue;
    }
    if (!key.isScalar() && key.k != ynode::kind::null) throw reductionError{kMsgUnusable};
    // A repeated key keeps its last value.
    auto it = std::find_if(out.begin(), out.end(), [&](auto& p) { return p.first->keyText() == key.keyText(); });
    if (it != out.end()) {
      it->second = &map.items[i + 1];
    } else {
      out.emplace_back(&key, &map.items[i + 1]);
    }
  }
  for (const ynode* m : merges) {
    std::vector<const ynode*> sources;
    if (m->isMap()) {
      sources.push_back(m);
    } else if (m->isSeq()) {
      for (auto& item : m->items) {
        if (!item.isMap()) throw reductionError{kMsgUnusable};
        sources.push_back(&item);
      }
    } else {
      throw reductionError{kMsgUnusable};
    }
    for (const ynode* src : sources) {
      nodePairs merged;
      resolveInto(*src, merged, depth + 1);
      for (auto& p : merged) {
        if (!has(p.first->keyText())) out.push_back(p);
      }
    }
  }
}

nodePairs resolvedPairs(const ynode& map) {
  nodePairs out;
  resolveInto(map, out, 0);
  return out;
}

const ynode* lookup(const nodePairs& pairs, const char* key) {
  for (auto& p : pairs) {
    if (p.first->keyText() == key) return p.second;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Event sinks

class sink {
 public:
  virtual ~sink() = default;
  virtual void event(const yamlEvent& ev) = 0;
};

class discardSink final : public sink {
 public:
  void event(const yamlEvent&) override {}
};

// Copies events straight into the output.
class emitSink final : public sink {
 public:
  explicit emitSink(YAML::Emitter& e) : e_(e) {}
  void event(const yamlEvent& ev) override {
    switch (ev.kind) {
      case evKind::null:
        e_ << YAML::Null;
        break;
      case evKind::scalar:
        emitScalar(e_, ev.tag, ev.value);
        break;
      case evKind::seqStart:
        emitCollectionProps(e_, ev.tag, ev.style);
        e_ << YAML::BeginSeq;
        break;
      case evKind::seqEnd:
        e_ << YAML::EndSeq;
        break;
      case evKind::mapStart:
        emitCollectionProps(e_, ev.tag, ev.style);
        e_ << YAML::BeginMap;
        break;
      case evKind::mapEnd:
        e_ << YAML::EndMap;
        break;
      case evKind::alias:
        break;  // aliases are expanded before they reach a sink
    }
  }

 private:
  YAML::Emitter& e_;
};

// Builds one value as a tree.
class treeSink final : public sink {
 public:
  void event(const yamlEvent& ev) override {
    switch (ev.kind) {
      case evKind::null:
      case evKind::scalar: {
        ynode n;
        n.k = ev.kind == evKind::null ? ynode::kind::null : ynode::kind::scalar;
        n.tag = ev.tag;
        n.value = ev.value;
        add(std::move(n));
        break;
      }
      case evKind::seqStart:
      case evKind::mapStart: {
        ynode n;
        n.k = ev.kind == evKind::seqStart ? ynode::kind::seq : ynode::kind::map;
        n.tag = ev.tag;
        n.style = ev.style;
        ynode* placed = add(std::move(n));
        open_.push_back(placed);
        break;
      }
      case evKind::seqEnd:
      case evKind::mapEnd:
        if (!open_.empty()) open_.pop_back();
        break;
      case evKind::alias:
        break;
    }
  }
  ynode& root() { return root_; }

 private:
  // The node's address stays valid: a parent's items are only appended to while it is the
  // innermost open collection, and its earlier children are complete by then.
  ynode* add(ynode n) {
    if (open_.empty()) {
      root_ = std::move(n);
      return &root_;
    }
    auto& items = open_.back()->items;
    items.push_back(std::move(n));
    return &items.back();
  }

  ynode root_;
  std::vector<ynode*> open_;
};

// ---------------------------------------------------------------------------------------------
// The reduction

class reducer final : public YAML::EventHandler {
 public:
  explicit reducer(YAML::Emitter& out) : out_(out), copy_(out) {}

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override {
    yamlEvent ev;
    ev.kind = evKind::null;
    incoming(std::move(ev), anchor);
  }
  void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
    yamlEvent ev;
    ev.kind = evKind::alias;
    ev.anchor = anchor;
    incoming(std::move(ev), 0);
  }
  void OnScalar(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor, const std::string& value) override {
    yamlEvent ev;
    ev.kind = evKind::scalar;
    ev.tag = tag;
    ev.value = value;
    incoming(std::move(ev), anchor);
  }
  void OnSequenceStart(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value style) override {
    yamlEvent ev;
    ev.kind = evKind::seqStart;
    ev.tag = tag;
    ev.style = style;
    incoming(std::move(ev), anchor);
  }
  void OnSequenceEnd() override {
    yamlEvent ev;
    ev.kind = evKind::seqEnd;
    incoming(std::move(ev), 0);
  }
  void OnMapStart(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value style) override {
    yamlEvent ev;
    ev.kind = evKind::mapStart;
    ev.tag = tag;
    ev.style = style;
    incoming(std::move(ev), anchor);
  }
  void OnMapEnd() override {
    yamlEvent ev;
    ev.kind = evKind::mapEnd;
    incoming(std::move(ev), 0);
  }

  bool complete() const { return state_ == rootState::after; }
  const ynode* dns() { return haveDNS_ ? &dns_.root() : nullptr; }
  ynode* providers() { return haveProviders_ ? &providers_.root() : nullptr; }

 private:
  enum class rootState { before, key, value, after };

  struct recording {
    YAML::anchor_t anchor;
    int depth;  // parser depth before the anchored collection opened
    std::vector<yamlEvent> events;
  };

  // One event from the parser: kept for the anchors being recorded, then routed.
  void incoming(yamlEvent ev, YAML::anchor_t anchor) {
    ++parsed_;
    bool opens = ev.kind == evKind::seqStart || ev.kind == evKind::mapStart;
    bool closes = ev.kind == evKind::seqEnd || ev.kind == evKind::mapEnd;
    for (auto& r : recording_) keep(r.events, ev);
    if (anchor != 0) {
      if (opens) {
        recording_.push_back({anchor, parserDepth_, {}});
        keep(recording_.back().events, ev);
      } else {
        std::vector<yamlEvent> single;
        keep(single, ev);
        anchors_[anchor] = std::move(single);
      }
    }
    if (opens) ++parserDepth_;
    if (closes) {
      --parserDepth_;
      while (!recording_.empty() && recording_.back().depth == parserDepth_) {
        anchors_[recording_.back().anchor] = std::move(recording_.back().events);
        recording_.pop_back();
      }
    }
    route(ev);
  }

  void keep(std::vector<yamlEvent>& into, const yamlEvent& ev) {
    // Anchored parts are normally small; a profile that anchors far more than it holds is refused.
    if (++recorded_ > 1000000 + 2 * parsed_) throw reductionError{kMsgUnusable};
    into.push_back(ev);
  }

  // Sends one event (aliases expanded) to where its place in the document says.
  void route(const yamlEvent& ev) {
    if (ev.kind == evKind::alias) {
      auto it = anchors_.find(ev.anchor);
      // An alias to a node that is still open refers to itself.
      if (it == anchors_.end()) throw reductionError{kMsgUnusable};
      if (state_ == rootState::value && current_ == &discard_) {
        // Inside a part that is not kept an alias is one node like any other: nothing to expand.
        if (depth_ == 1) {
          state_ = rootState::key;
          current_ = nullptr;
        }
        return;
      }
      for (const auto& inner : it->second) {
        if (++expanded_ > 100000 + parsed_) throw reductionError{kMsgUnusable};
        route(inner);
      }
      return;
    }
    bool opens = ev.kind == evKind::seqStart || ev.kind == evKind::mapStart;
    bool closes = ev.kind == evKind::seqEnd || ev.kind == evKind::mapEnd;

    switch (state_) {
      case rootState::before:
        if (ev.kind != evKind::mapStart) throw reductionError{kMsgUnusable};
        state_ = rootState::key;
        depth_ = 1;
        return;
      case rootState::after:
        return;
      case rootState::key:
        if (ev.kind == evKind::mapEnd) {
          state_ = rootState::after;
          depth_ = 0;
          return;
        }
        if (ev.kind != evKind::scalar && ev.kind != evKind::null) throw reductionError{kMsgUnusable};
        beginValue(ev);
        return;
      case rootState::value:
        break;
    }

    if (opens && ++depth_ > kMaxDepth) throw reductionError{kMsgUnusable};
    if (current_) current_->event(ev);
    if (closes) --depth_;
    if (depth_ == 1) {  // the value is complete
      state_ = rootState::key;
      current_ = nullptr;
    }
  }

  void beginValue(const yamlEvent& key) {
    std::string name = key.kind == evKind::scalar ? key.value : std::string();
    if (!seen_.insert(name).second) throw reductionError{kMsgUnusable};  // a key defined twice
    state_ = rootState::value;
    current_ = &discard_;
    if (std::any_of(std::begin(kCopiedKeys), std::end(kCopiedKeys), [&](const char* k) { return name == k; })) {
      emitScalar(out_, key.tag, key.value);
      current_ = &copy_;
    } else if (name == "dns") {
      haveDNS_ = true;
      current_ = &dns_;
    } else if (name == "proxy-providers") {
      haveProviders_ = true;
      current_ = &providers_;
    }
  }

  YAML::Emitter& out_;
  emitSink copy_;
  discardSink discard_;
  treeSink dns_;
  treeSink providers_;
  bool haveDNS_ = false;
  bool haveProviders_ = false;
  sink* current_ = nullptr;
  rootState state_ = rootState::before;
  int depth_ = 0;
  int parserDepth_ = 0;
  std::size_t parsed_ = 0;
  std::size_t recorded_ = 0;
  std::size_t expanded_ = 0;
  std::unordered_map<YAML::anchor_t, std::vector<yamlEvent>> anchors_;
  std::vector<recording> recording_;
  std::set<std::string> seen_;
};

// Reads bytes that already are in memory.
class viewBuffer final : public std::streambuf {
 public:
  explicit viewBuffer(std::string_view data) {
    char* p = const_cast<char*>(data.data());
    setg(p, p, p + data.size());
  }
};

void emitDNS(YAML::Emitter& e, const ynode* profileDNS) {
  e << "dns" << YAML::BeginMap;
  e << "enable" << true;
  e << "enhanced-mode" << YAML::DoubleQuoted << "redir-host";
  e << "ipv6" << false;
  std::map<std::string, std::vector<std::string>> lists;
  lists["default-nameserver"] = {std::begin(kPreparedDefaultNameservers), std::end(kPreparedDefaultNameservers)};
  lists["nameserver"] = {std::begin(kPreparedNameservers), std::end(kPreparedNameservers)};
  if (profileDNS && profileDNS->isMap()) {
    nodePairs pairs = resolvedPairs(*profileDNS);
    for (const char* key : kDNSLists) {
      const ynode* list = lookup(pairs, key);
      if (!list || !list->isSeq()) continue;
      std::vector<std::string> kept;
      for (auto& entry : list->items) {
        if (entry.isString() && !entry.value.empty() && entry.value != "system") kept.push_back(entry.value);
      }
      if (!kept.empty()) lists[key] = std::move(kept);
    }
  }
  for (const char* key : kDNSLists) {
    auto it = lists.find(key);
    if (it == lists.end()) continue;
    e << key << YAML::BeginSeq;
    for (auto& v : it->second) e << YAML::DoubleQuoted << v;
    e << YAML::EndSeq;
  }
  e << YAML::EndMap;
}

void emitProviders(YAML::Emitter& e, const ynode& providers) {
  e << "proxy-providers" << YAML::BeginMap;
  for (auto& [namePtr, entryPtr] : resolvedPairs(providers)) {
    const ynode& name = *namePtr;
    const ynode& entry = *entryPtr;
    if (!entry.isMap()) throw reductionError{kMsgProviderFormat};
    nodePairs pairs = resolvedPairs(entry);
    const ynode* type = lookup(pairs, "type");
    if (!type || !type->isString() || (type->value != "http" && type->value != "inline")) {
      throw reductionError{kMsgLocalProvider};
    }
    emitTree(e, name);
    e << YAML::BeginMap;
    bool pathSet = false;
    std::string path = preparedProviderPath(name.keyText());
    for (auto& [key, value] : pairs) {
      emitTree(e, *key);
      if (key->keyText() == "path") {
        e << YAML::DoubleQuoted << path;
        pathSet = true;
      } else {
        emitTree(e, *value);
      }
    }
    if (!pathSet) e << "path" << YAML::DoubleQuoted << path;
    e << YAML::EndMap;
  }
  e << YAML::EndMap;
}

// ---------------------------------------------------------------------------------------------
// The private core's pieces

std::array<std::uint8_t, 32> fingerprintOf(std::string_view profile, const std::string& mode) {
  std::array<std::uint8_t, 32> out{};
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  unsigned int len = 0;
  bool ok = md && EVP_DigestInit_ex(md, EVP_sha256(), nullptr) == 1 &&
            EVP_DigestUpdate(md, profile.data(), profile.size()) == 1 &&
            EVP_DigestUpdate(md, mode.data(), mode.size()) == 1 && EVP_DigestFinal_ex(md, out.data(), &len) == 1;
  EVP_MD_CTX_free(md);
  if (!ok) out.fill(0);  // cannot happen with a working libcrypto; all-zero never matches a real digest
  return out;
}

// The installed profile: a regular file (a symbolic link is not followed) of at most 16 MiB.
base::Result<std::string> readProfile(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > kPreparedProfileLimit) {
    return base::err(kMsgNoProfile);
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return base::err(kMsgProfileRead);
  std::string data;
  struct stat fst {};
  bool ok = ::fstat(fd, &fst) == 0 && S_ISREG(fst.st_mode);
  if (ok) {
    // One byte past the limit is read so that a file that grew meanwhile is seen as too large.
    data.resize(std::min<std::uint64_t>(static_cast<std::uint64_t>(fst.st_size), kPreparedProfileLimit) + 1);
    std::size_t got = 0;
    while (ok && got < data.size()) {
      ssize_t n = ::read(fd, data.data() + got, data.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) ok = false;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    data.resize(got);
  }
  ::close(fd);
  if (!ok) return base::err(kMsgProfileRead);
  return data;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The idle timer: one thread per private core that waits for the deadline of the latest use and
// then stops the core, unless it was used again or stopped meanwhile.

class idleTimer {
 public:
  idleTimer(openClash* owner, preparedCore* core) : st_(std::make_shared<state>()), owner_(owner), core_(core) {}
  ~idleTimer() { stop(); }
  idleTimer(const idleTimer&) = delete;
  idleTimer& operator=(const idleTimer&) = delete;

  // prepareMu held.
  void arm(std::uint64_t generation, Clock::duration after) {
    {
      std::lock_guard lk(st_->mu);
      st_->generation = generation;
      st_->deadline = Clock::now() + after;
      st_->armed = true;
    }
    st_->cv.notify_all();
    if (!thread_.joinable() && !st_->stopped) {
      try {
        thread_ = std::thread([st = st_, owner = owner_, core = core_] { loop(st, owner, core); });
      } catch (const std::exception& e) {
        base::logf("node preparation: idle timer not started: %s", e.what());
      }
    }
  }

  // prepareMu held. Waits for the timer's thread unless this is that thread (the timer itself
  // stopping the core).
  void stop() {
    {
      std::lock_guard lk(st_->mu);
      st_->stopped = true;
    }
    st_->cv.notify_all();
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }

 private:
  struct state {
    std::mutex mu;
    std::condition_variable cv;
    Clock::time_point deadline;
    std::uint64_t generation = 0;
    bool armed = false;
    bool stopped = false;
  };

  static void loop(std::shared_ptr<state> st, openClash* owner, preparedCore* core) {
    std::unique_lock lk(st->mu);
    for (;;) {
      if (st->stopped) return;
      if (!st->armed) {
        st->cv.wait(lk);
        continue;
      }
      if (Clock::now() < st->deadline) {
        st->cv.wait_until(lk, st->deadline);
        continue;
      }
      std::uint64_t generation = st->generation;
      st->armed = false;
      // A closer holds prepareMu while it stops this timer and waits for this thread, so the lock
      // is only tried; a stop or a new use in the meantime ends the attempt.
      bool locked = false;
      while (!(locked = owner->prepareMu.try_lock())) {
        st->cv.wait_for(lk, std::chrono::milliseconds(20));
        if (st->stopped || st->generation != generation) break;
      }
      if (!locked) continue;
      lk.unlock();
      if (owner->prepared.get() == core && core->idleGeneration == generation) owner->closePreparedLocked();
      owner->prepareMu.unlock();
      lk.lock();
    }
  }

  std::shared_ptr<state> st_;
  std::thread thread_;
  openClash* owner_;
  preparedCore* core_;
};

preparedCore::preparedCore() = default;
preparedCore::~preparedCore() = default;

std::string preparedProviderPath(std::string_view name) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(name.data(), name.size(), digest, &len, EVP_sha256(), nullptr);
  return "providers/" + base::hexEncode(std::string_view(reinterpret_cast<const char*>(digest), 8)) + ".yaml";
}

base::Status writePreparedConfiguration(std::ostream& out, std::string_view profile,
                                        const std::string& controllerAddress, const std::string& secret,
                                        const std::string& mode) {
  if (profile.size() > kPreparedProfileLimit) return base::err(kMsgUnusable);
  try {
    YAML::Emitter e(out);
    e << YAML::BeginMap;
    e << "external-controller" << YAML::DoubleQuoted << controllerAddress;
    e << "secret" << YAML::DoubleQuoted << secret;
    e << "allow-lan" << false;
    e << "bind-address" << YAML::DoubleQuoted << "127.0.0.1";
    for (const char* key : {"port", "socks-port", "mixed-port", "redir-port", "tproxy-port"}) e << key << 0;
    e << "tun" << YAML::BeginMap << "enable" << false << YAML::EndMap;
    e << "mode" << YAML::DoubleQuoted << (mode == "global" ? "global" : "rule");
    e << "log-level" << YAML::DoubleQuoted << "silent";
    e << "ipv6" << false;
    e << "find-process-mode" << YAML::DoubleQuoted << "off";
    e << "rules" << YAML::BeginSeq << YAML::DoubleQuoted << "MATCH,DIRECT" << YAML::EndSeq;
    e << "profile" << YAML::BeginMap << "store-selected" << false << "store-fake-ip" << false << YAML::EndMap;

    // The profile's copied keys are written as they are read.
    viewBuffer buf(profile);
    std::istream in(&buf);
    reducer r(e);
    YAML::Parser parser(in);
    if (!parser.HandleNextDocument(r) || !r.complete()) return base::err(kMsgUnusable);

    emitDNS(e, r.dns());
    if (ynode* providers = r.providers(); providers && providers->isMap()) emitProviders(e, *providers);
    e << YAML::EndMap;
    if (!e.good()) return base::err(kMsgUnusable);
  } catch (const reductionError& err) {
    return base::err(err.message);
  } catch (const std::exception&) {  // the parser's errors, and running out of memory
    return base::err(kMsgUnusable);
  }
  if (!out) return base::err(kMsgUnusable);
  return base::Status::success();
}

namespace {
// Appends whatever is written to a string.
class stringSinkBuffer final : public std::streambuf {
 public:
  explicit stringSinkBuffer(std::string& s) : s_(s) {}

 protected:
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) s_.push_back(static_cast<char>(c));
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* p, std::streamsize n) override {
    s_.append(p, static_cast<std::size_t>(n));
    return n;
  }

 private:
  std::string& s_;
};
}  // namespace

base::Result<std::string> preparedConfiguration(std::string_view profile, const std::string& controllerAddress,
                                                const std::string& secret, const std::string& mode) {
  std::string text;
  text.reserve(profile.size() + 4096);
  stringSinkBuffer buf(text);
  std::ostream out(&buf);
  if (auto st = writePreparedConfiguration(out, profile, controllerAddress, secret, mode); !st) {
    return base::err(st.error());
  }
  return text;
}

// ---------------------------------------------------------------------------------------------
// The adapter's private-core operations (prepareMu held by the caller).

base::Result<std::shared_ptr<openClash>> openClash::preparedAdapter(const Context& ctx) {
  std::string profilePath = base::joinPath(base::joinPath(root, "config"), "lumeta.yaml");
  auto profile = readProfile(profilePath);
  if (!profile) return base::err(profile.error());
  std::string mode = option(ctx, "proxy_mode");
  auto fingerprint = fingerprintOf(*profile, mode);

  if (prepared && prepared->done.done()) closePreparedLocked();
  if (prepared && prepared->fingerprint != fingerprint) closePreparedLocked();

  if (!prepared) {
    auto port = reservePreparedPort();
    if (!port) return base::err(port.error());
    auto random = base::randomBytes(32);
    if (!random) return base::err(kMsgSecret);
    std::string secret = base::hexEncode(*random);
    std::string address = "127.0.0.1:" + std::to_string(*port);

    // The reduced configuration goes straight into its file as it is produced, so that a large
    // profile is not held a second time in memory; an unusable profile removes the directory again.
    auto dir = makePreparedDirectory();
    if (!dir) return base::err(dir.error());
    auto written = writePreparedFile(base::joinPath(*dir, "config.yaml"), [&](std::ostream& out) {
      return writePreparedConfiguration(out, *profile, address, secret, mode);
    });
    std::string().swap(*profile);
    if (!written) {
      removePreparedDirectory(*dir);
      return base::err(written.error());
    }
    auto started = startPreparedProcess(coreExecutable(), *dir);
    if (!started) {
      removePreparedDirectory(*dir);
      return base::err(started.error());
    }

    auto core = std::make_shared<preparedCore>();
    core->command = started->process;
    core->done = started->done;
    core->directory = *dir;
    core->fingerprint = fingerprint;
    core->adapter = std::make_shared<openClash>(run, client, root);
    core->adapter->controllerOverride = "http://" + address;
    core->adapter->controllerOverrideSecret = secret;
    core->idle = std::make_unique<idleTimer>(this, core.get());
    prepared = core;

    // Readiness: the controller answers "/version".
    auto [readyCtx, cancelReady] = Context::withTimeout(ctx, preparedReadyLimit);
    for (;;) {
      if (core->adapter->call(readyCtx, "GET", "/version").ok()) break;
      auto [waitCtx, cancelWait] = Context::withCancel(readyCtx);
      auto exited = core->done.onDone(cancelWait);
      waitCtx.waitFor(std::chrono::milliseconds(100));
      if (core->done.done()) {
        closePreparedLocked();
        return base::err(kMsgCoreExited);
      }
      if (readyCtx.done()) {
        closePreparedLocked();
        return base::err(kMsgReadyTimeout);
      }
    }
    if (auto st = applySelections(ctx, *core->adapter); !st) {
      closePreparedLocked();
      return base::err(st.error());
    }
  }

  ++prepared->idleGeneration;
  prepared->idle->arm(prepared->idleGeneration, preparedIdle);
  return prepared->adapter;
}

void openClash::closePreparedLocked() {
  if (!prepared) return;
  std::shared_ptr<preparedCore> core = std::move(prepared);
  prepared.reset();
  if (core->idle) core->idle->stop();
  if (core->command) {
    core->command->signal(SIGKILL);
    core->done.wait();
  }
  removePreparedDirectory(core->directory);
}

}  // namespace openclash
