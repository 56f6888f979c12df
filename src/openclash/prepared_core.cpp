// The node preparation core: the reduced configuration of the private Clash core, its start with
// readiness, its idle timer and its stop. The adapter's nodeCall decides when it is used.
//
// The reduced configuration is produced from libyaml's event stream rather than from a node tree:
// a subscription of thousands of nodes is copied through the emitter as it is read, and the profile
// itself is read from its file in pieces, so the service holds little more than the parser's and
// the emitter's buffers at any time. Only the small parts that are looked into (DNS and the node
// providers) become trees.
#include "openclash/prepared_core.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <streambuf>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/crypto_api.h"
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
// recursion over the small trees and over aliases, which runs on a request handler's thread with its
// small stack. Real profiles nest a handful of levels.
constexpr int kMaxDepth = 512;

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

bool isPlainStyle(int style) { return style == YAML_ANY_SCALAR_STYLE || style == YAML_PLAIN_SCALAR_STYLE; }

// A plain scalar without a tag that the profile's reader takes for null.
bool isNullScalar(const std::string& tag, int style, const std::string& value) {
  return tag.empty() && isPlainStyle(style) && isNullPlain(value);
}

// Whether a scalar is a string once the profile is decoded: quoted or in block style, tagged as a
// string (or with the non-specific "!"), or plain and not read as null, a boolean or a number.
bool isStringScalar(const std::string& tag, int style, const std::string& value) {
  if (tag == "!" || tag == kStrTag) return true;
  if (!tag.empty()) return false;
  if (!isPlainStyle(style)) return true;
  if (isNullPlain(value)) return false;
  // Nulls, booleans and numbers start with one of these; most texts (names, hosts) do not.
  if (!std::strchr("0123456789+-.tTfFnN", value[0])) return true;
  if (value == "true" || value == "True" || value == "TRUE" || value == "false" || value == "False" ||
      value == "FALSE") {
    return false;
  }
  return !isIntPlain(value) && !isFloatPlain(value);
}

// ---------------------------------------------------------------------------------------------
// Events and small trees

enum class evKind : std::uint8_t { scalar, alias, seqStart, seqEnd, mapStart, mapEnd };

struct yamlEvent;
using recordedEvents = std::vector<yamlEvent>;

// One parser event with its texts. Styles are libyaml's scalar, sequence or mapping styles.
struct yamlEvent {
  evKind kind = evKind::scalar;
  int style = 0;
  std::string tag;    // the explicit tag, resolved ("" when there is none)
  std::string value;  // a scalar's text
  // An alias: the events of the node it refers to, fixed when the alias is read (a later node
  // with the same anchor name does not change it).
  std::shared_ptr<const recordedEvents> target;
};

struct ynode {
  enum class kind : std::uint8_t { scalar, seq, map };
  kind k = kind::scalar;
  int style = 0;
  std::string tag;
  std::string value;
  std::vector<ynode> items;  // a sequence's items; a mapping's keys and values, alternating

  bool isMap() const { return k == kind::map; }
  bool isSeq() const { return k == kind::seq; }
  bool isScalar() const { return k == kind::scalar; }
  bool isString() const { return k == kind::scalar && isStringScalar(tag, style, value); }
  // A key's text as the decoded map sees it (null keys read as "").
  std::string keyText() const {
    return k == kind::scalar && !isNullScalar(tag, style, value) ? value : std::string();
  }
  bool isMergeKey() const {
    return k == kind::scalar && ((tag.empty() && isPlainStyle(style) && value == "<<") || tag == kMergeTag);
  }
};

// The output: libyaml's emitter writing UTF-8 into a stream, one document holding one mapping.
// Every failure (of the emitter or of the stream) is a reductionError.
class yamlWriter {
 public:
  explicit yamlWriter(std::ostream& out) : out_(out) {
    if (!yaml_emitter_initialize(&e_)) throw reductionError{kMsgUnusable};
    yaml_emitter_set_output(&e_, &yamlWriter::write, this);
    yaml_emitter_set_unicode(&e_, 1);
    yaml_emitter_set_width(&e_, -1);  // long scalars stay on one line
    yaml_emitter_set_break(&e_, YAML_LN_BREAK);
    yaml_event_t ev;
    check(yaml_stream_start_event_initialize(&ev, YAML_UTF8_ENCODING));
    emit(ev);
    check(yaml_document_start_event_initialize(&ev, nullptr, nullptr, nullptr, 1));
    emit(ev);
  }
  ~yamlWriter() { yaml_emitter_delete(&e_); }
  yamlWriter(const yamlWriter&) = delete;
  yamlWriter& operator=(const yamlWriter&) = delete;

  void finish() {
    yaml_event_t ev;
    check(yaml_document_end_event_initialize(&ev, 1));
    emit(ev);
    check(yaml_stream_end_event_initialize(&ev));
    emit(ev);
    if (!yaml_emitter_flush(&e_)) throw reductionError{kMsgUnusable};
  }

  // Texts of the service's own: plain (keys, booleans, numbers) and double-quoted strings.
  void plain(std::string_view text) { scalarEvent(nullptr, text, true, false, YAML_PLAIN_SCALAR_STYLE); }
  void quoted(std::string_view text) { scalarEvent(nullptr, text, false, true, YAML_DOUBLE_QUOTED_SCALAR_STYLE); }

  // A scalar of the profile, written so that it reads back as the same value: a plain one stays
  // plain (a plain empty one, null, becomes "~", which stays null where the emitter cannot write an
  // empty plain scalar); a plain string that cannot stay plain where it lands is quoted, which keeps
  // it a string; a quoted one stays quoted (a quoted "0123" must not become a number); one tagged
  // "!" is a string and is written quoted; other tags are written out.
  void scalar(const std::string& tag, int style, const std::string& value) {
    if (tag.empty() && isPlainStyle(style)) {
      if (value.empty()) {
        plain("~");
      } else {
        scalarEvent(nullptr, value, true, isStringScalar(tag, style, value), YAML_PLAIN_SCALAR_STYLE);
      }
    } else if (tag.empty() || tag == "!") {
      scalarEvent(nullptr, value, false, true,
                  isPlainStyle(style) ? YAML_DOUBLE_QUOTED_SCALAR_STYLE : static_cast<yaml_scalar_style_t>(style));
    } else {
      scalarEvent(tag.c_str(), value, false, false, static_cast<yaml_scalar_style_t>(style));
    }
  }

  // Collections; the non-specific tag "!" says nothing more about a collection and is dropped.
  void beginMap(const std::string& tag = {}, int style = YAML_BLOCK_MAPPING_STYLE) {
    bool implicit = tag.empty() || tag == "!";
    yaml_event_t ev;
    check(yaml_mapping_start_event_initialize(&ev, nullptr, yamlText(implicit ? nullptr : tag.c_str()), implicit,
                                              static_cast<yaml_mapping_style_t>(style)));
    emit(ev);
  }
  void endMap() {
    yaml_event_t ev;
    check(yaml_mapping_end_event_initialize(&ev));
    emit(ev);
  }
  void beginSeq(const std::string& tag = {}, int style = YAML_BLOCK_SEQUENCE_STYLE) {
    bool implicit = tag.empty() || tag == "!";
    yaml_event_t ev;
    check(yaml_sequence_start_event_initialize(&ev, nullptr, yamlText(implicit ? nullptr : tag.c_str()), implicit,
                                               static_cast<yaml_sequence_style_t>(style)));
    emit(ev);
  }
  void endSeq() {
    yaml_event_t ev;
    check(yaml_sequence_end_event_initialize(&ev));
    emit(ev);
  }

 private:
  static yaml_char_t* yamlText(const char* s) { return reinterpret_cast<yaml_char_t*>(const_cast<char*>(s)); }

  static int write(void* data, unsigned char* buffer, size_t size) {
    auto* self = static_cast<yamlWriter*>(data);
    self->out_.write(reinterpret_cast<const char*>(buffer), static_cast<std::streamsize>(size));
    return self->out_.good() ? 1 : 0;
  }

  void scalarEvent(const char* tag, std::string_view value, bool plainImplicit, bool quotedImplicit,
                   yaml_scalar_style_t style) {
    yaml_event_t ev;
    check(yaml_scalar_event_initialize(&ev, nullptr, yamlText(tag),
                                       reinterpret_cast<yaml_char_t*>(const_cast<char*>(value.data())),
                                       static_cast<int>(value.size()), plainImplicit, quotedImplicit, style));
    emit(ev);
  }

  // An event that could not be built (no memory, a text that is not UTF-8) was never allocated.
  static void check(int initialized) {
    if (!initialized) throw reductionError{kMsgUnusable};
  }
  // The emitter takes the event over, also when it fails.
  void emit(yaml_event_t& ev) {
    if (!yaml_emitter_emit(&e_, &ev)) throw reductionError{kMsgUnusable};
  }

  std::ostream& out_;
  yaml_emitter_t e_;
};

void emitTree(yamlWriter& e, const ynode& n) {
  switch (n.k) {
    case ynode::kind::scalar:
      e.scalar(n.tag, n.style, n.value);
      return;
    case ynode::kind::seq:
      e.beginSeq(n.tag, n.style);
      for (auto& item : n.items) emitTree(e, item);
      e.endSeq();
      return;
    case ynode::kind::map:
      e.beginMap(n.tag, n.style);
      for (auto& item : n.items) emitTree(e, item);
      e.endMap();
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
    if (!key.isScalar()) throw reductionError{kMsgUnusable};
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
  explicit emitSink(yamlWriter& e) : e_(e) {}
  void event(const yamlEvent& ev) override {
    switch (ev.kind) {
      case evKind::scalar:
        e_.scalar(ev.tag, ev.style, ev.value);
        break;
      case evKind::seqStart:
        e_.beginSeq(ev.tag, ev.style);
        break;
      case evKind::seqEnd:
        e_.endSeq();
        break;
      case evKind::mapStart:
        e_.beginMap(ev.tag, ev.style);
        break;
      case evKind::mapEnd:
        e_.endMap();
        break;
      case evKind::alias:
        break;  // aliases are expanded before they reach a sink
    }
  }

 private:
  yamlWriter& e_;
};

// Builds one value as a tree.
class treeSink final : public sink {
 public:
  void event(const yamlEvent& ev) override {
    switch (ev.kind) {
      case evKind::scalar: {
        ynode n;
        n.k = ynode::kind::scalar;
        n.style = ev.style;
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

std::string textOf(const yaml_char_t* s) { return s ? std::string(reinterpret_cast<const char*>(s)) : std::string(); }

class reducer {
 public:
  explicit reducer(yamlWriter& out) : out_(out), copy_(out) {}

  // One event of the first document (stream and document events are not passed on).
  void incoming(const yaml_event_t& raw) {
    yamlEvent& ev = scratch_;  // reused, so that its texts keep their buffers from event to event
    ev.style = 0;
    ev.tag.clear();
    ev.value.clear();
    ev.target.reset();
    const yaml_char_t* anchor = nullptr;
    switch (raw.type) {
      case YAML_ALIAS_EVENT:
        ev.kind = evKind::alias;
        ev.target = aliasTarget(textOf(raw.data.alias.anchor));
        break;
      case YAML_SCALAR_EVENT:
        ev.kind = evKind::scalar;
        ev.style = raw.data.scalar.style;
        if (raw.data.scalar.tag) ev.tag = reinterpret_cast<const char*>(raw.data.scalar.tag);
        ev.value.assign(reinterpret_cast<const char*>(raw.data.scalar.value), raw.data.scalar.length);
        anchor = raw.data.scalar.anchor;
        break;
      case YAML_SEQUENCE_START_EVENT:
        ev.kind = evKind::seqStart;
        ev.style = raw.data.sequence_start.style;
        if (raw.data.sequence_start.tag) ev.tag = reinterpret_cast<const char*>(raw.data.sequence_start.tag);
        anchor = raw.data.sequence_start.anchor;
        break;
      case YAML_SEQUENCE_END_EVENT:
        ev.kind = evKind::seqEnd;
        break;
      case YAML_MAPPING_START_EVENT:
        ev.kind = evKind::mapStart;
        ev.style = raw.data.mapping_start.style;
        if (raw.data.mapping_start.tag) ev.tag = reinterpret_cast<const char*>(raw.data.mapping_start.tag);
        anchor = raw.data.mapping_start.anchor;
        break;
      case YAML_MAPPING_END_EVENT:
        ev.kind = evKind::mapEnd;
        break;
      default:
        return;
    }
    take(ev, anchor ? textOf(anchor) : std::string());
  }

  bool complete() const { return state_ == rootState::after; }
  const ynode* dns() { return haveDNS_ ? &dns_.root() : nullptr; }
  ynode* providers() { return haveProviders_ ? &providers_.root() : nullptr; }

 private:
  enum class rootState { before, key, value, after };

  struct recording {
    std::string anchor;
    int depth;  // parser depth before the anchored collection opened
    recordedEvents events;
  };

  // The node an alias refers to: the latest complete node with that anchor. An alias to a node that
  // is still open refers to itself.
  std::shared_ptr<const recordedEvents> aliasTarget(const std::string& name) {
    for (auto& r : recording_) {
      if (r.anchor == name) throw reductionError{kMsgUnusable};
    }
    auto it = anchors_.find(name);
    if (it == anchors_.end()) throw reductionError{kMsgUnusable};
    return it->second;
  }

  // Kept for the anchors being recorded, then routed.
  void take(const yamlEvent& ev, const std::string& anchor) {
    ++parsed_;
    bool opens = ev.kind == evKind::seqStart || ev.kind == evKind::mapStart;
    bool closes = ev.kind == evKind::seqEnd || ev.kind == evKind::mapEnd;
    for (auto& r : recording_) keep(r.events, ev);
    if (!anchor.empty()) {
      if (opens) {
        recording_.push_back({anchor, parserDepth_, {}});
        keep(recording_.back().events, ev);
      } else {
        auto single = std::make_shared<recordedEvents>();
        keep(*single, ev);
        anchors_[anchor] = std::move(single);
      }
    }
    if (opens && ++parserDepth_ > kMaxDepth) throw reductionError{kMsgUnusable};
    if (closes) {
      --parserDepth_;
      while (!recording_.empty() && recording_.back().depth == parserDepth_) {
        anchors_[recording_.back().anchor] = std::make_shared<recordedEvents>(std::move(recording_.back().events));
        recording_.pop_back();
      }
    }
    route(ev);
  }

  void keep(recordedEvents& into, const yamlEvent& ev) {
    // Anchored parts are normally small; a profile that anchors far more than it holds is refused.
    if (++recorded_ > 1000000 + 2 * parsed_) throw reductionError{kMsgUnusable};
    into.push_back(ev);
  }

  // Sends one event (aliases expanded) to where its place in the document says.
  void route(const yamlEvent& ev) {
    if (ev.kind == evKind::alias) {
      if (state_ == rootState::value && current_ == &discard_) {
        // Inside a part that is not kept an alias is one node like any other: nothing to expand.
        if (depth_ == 1) {
          state_ = rootState::key;
          current_ = nullptr;
        }
        return;
      }
      for (const auto& inner : *ev.target) {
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
        if (ev.kind != evKind::scalar) throw reductionError{kMsgUnusable};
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
    std::string name = isNullScalar(key.tag, key.style, key.value) ? std::string() : key.value;
    if (!seen_.insert(name).second) throw reductionError{kMsgUnusable};  // a key defined twice
    state_ = rootState::value;
    current_ = &discard_;
    if (std::any_of(std::begin(kCopiedKeys), std::end(kCopiedKeys), [&](const char* k) { return name == k; })) {
      out_.scalar(key.tag, key.style, key.value);
      current_ = &copy_;
    } else if (name == "dns") {
      haveDNS_ = true;
      current_ = &dns_;
    } else if (name == "proxy-providers") {
      haveProviders_ = true;
      current_ = &providers_;
    }
  }

  yamlWriter& out_;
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
  std::unordered_map<std::string, std::shared_ptr<const recordedEvents>> anchors_;
  std::vector<recording> recording_;
  std::set<std::string> seen_;
  yamlEvent scratch_;
};

// libyaml's parser over some input, released on every way out.
class yamlParser {
 public:
  yamlParser() {
    if (!yaml_parser_initialize(&p_)) throw reductionError{kMsgUnusable};
  }
  ~yamlParser() { yaml_parser_delete(&p_); }
  yamlParser(const yamlParser&) = delete;
  yamlParser& operator=(const yamlParser&) = delete;
  yaml_parser_t* get() { return &p_; }

  // Hands the events of the first document to the reducer; later documents are not read.
  void parseInto(reducer& r) {
    for (;;) {
      yaml_event_t ev;
      if (!yaml_parser_parse(&p_, &ev)) throw reductionError{kMsgUnusable};
      yaml_event_type_t type = ev.type;
      try {
        r.incoming(ev);
      } catch (...) {
        yaml_event_delete(&ev);
        throw;
      }
      yaml_event_delete(&ev);
      if (type == YAML_DOCUMENT_END_EVENT || type == YAML_STREAM_END_EVENT) return;
    }
  }

 private:
  yaml_parser_t p_;
};

void emitDNS(yamlWriter& e, const ynode* profileDNS) {
  e.plain("dns");
  e.beginMap();
  e.plain("enable");
  e.plain("true");
  e.plain("enhanced-mode");
  e.quoted("redir-host");
  e.plain("ipv6");
  e.plain("false");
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
    e.plain(key);
    e.beginSeq();
    for (auto& v : it->second) e.quoted(v);
    e.endSeq();
  }
  e.endMap();
}

void emitProviders(yamlWriter& e, const ynode& providers) {
  e.plain("proxy-providers");
  e.beginMap();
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
    e.beginMap();
    bool pathSet = false;
    std::string path = preparedProviderPath(name.keyText());
    if (path.empty()) throw reductionError{kMsgUnusable};
    for (auto& [key, value] : pairs) {
      emitTree(e, *key);
      if (key->keyText() == "path") {
        e.quoted(path);
        pathSet = true;
      } else {
        emitTree(e, *value);
      }
    }
    if (!pathSet) {
      e.plain("path");
      e.quoted(path);
    }
    e.endMap();
  }
  e.endMap();
}

// The reduced configuration, the profile read through `parser` (its input set by the caller).
base::Status reduceProfile(std::ostream& out, yamlParser& parser, const std::string& controllerAddress,
                           const std::string& secret, const std::string& mode) {
  try {
    yamlWriter e(out);
    e.beginMap();
    e.plain("external-controller");
    e.quoted(controllerAddress);
    e.plain("secret");
    e.quoted(secret);
    e.plain("allow-lan");
    e.plain("false");
    e.plain("bind-address");
    e.quoted("127.0.0.1");
    for (const char* key : {"port", "socks-port", "mixed-port", "redir-port", "tproxy-port"}) {
      e.plain(key);
      e.plain("0");
    }
    e.plain("tun");
    e.beginMap();
    e.plain("enable");
    e.plain("false");
    e.endMap();
    e.plain("mode");
    e.quoted(mode == "global" ? "global" : "rule");
    e.plain("log-level");
    e.quoted("silent");
    e.plain("ipv6");
    e.plain("false");
    e.plain("find-process-mode");
    e.quoted("off");
    e.plain("rules");
    e.beginSeq();
    e.quoted("MATCH,DIRECT");
    e.endSeq();
    e.plain("profile");
    e.beginMap();
    e.plain("store-selected");
    e.plain("false");
    e.plain("store-fake-ip");
    e.plain("false");
    e.endMap();

    // The profile's copied keys are written as they are read.
    reducer r(e);
    parser.parseInto(r);
    if (!r.complete()) return base::err(kMsgUnusable);

    emitDNS(e, r.dns());
    if (ynode* providers = r.providers(); providers && providers->isMap()) emitProviders(e, *providers);
    e.endMap();
    e.finish();
  } catch (const reductionError& err) {
    return base::err(err.message);
  } catch (const std::exception&) {  // running out of memory
    return base::err(kMsgUnusable);
  }
  if (!out) return base::err(kMsgUnusable);
  return base::Status::success();
}

// ---------------------------------------------------------------------------------------------
// The installed profile, read from its descriptor in pieces

// The installed profile opened for reading: a regular file (a symbolic link is not followed) of at
// most 16 MiB.
class profileFile {
 public:
  static base::Result<std::unique_ptr<profileFile>> open(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) > kPreparedProfileLimit) {
      return base::err(kMsgNoProfile);
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return base::err(kMsgProfileRead);
    auto file = std::unique_ptr<profileFile>(new profileFile(fd));
    struct stat fst {};
    if (::fstat(fd, &fst) != 0 || !S_ISREG(fst.st_mode)) return base::err(kMsgProfileRead);
    return file;
  }
  ~profileFile() { ::close(fd_); }
  profileFile(const profileFile&) = delete;
  profileFile& operator=(const profileFile&) = delete;
  int fd() const { return fd_; }

 private:
  explicit profileFile(int fd) : fd_(fd) {}
  int fd_;
};

// Reads the profile from the start, handing the bytes to the parser (when one is attached) and
// hashing them on the way for the fingerprint: SHA-256 of the profile's bytes followed by the
// mode's text. Reading stops one byte past the limit, so that a file that grew meanwhile is seen as
// too large.
class profileReader {
 public:
  explicit profileReader(int fd) : fd_(fd) {
    failed_ = hash_.failed() || ::lseek(fd, 0, SEEK_SET) != 0;
    try {
      buf_.resize(65536);  // here, so that a thread that drains allocates nothing
    } catch (const std::bad_alloc&) {
      failed_ = true;
    }
  }
  profileReader(const profileReader&) = delete;
  profileReader& operator=(const profileReader&) = delete;

  void attach(yamlParser& parser) { yaml_parser_set_input(parser.get(), &profileReader::readHandler, this); }

  // Reads (and hashes) what the parser has not asked for, up to the end or past the limit.
  void drain() {
    while (!failed_ && !tooLarge_ && !end_) read(buf_.data(), buf_.size());
  }

  bool failed() const { return failed_; }
  bool tooLarge() const { return tooLarge_; }

  // Once the whole profile has been read.
  std::array<std::uint8_t, 32> fingerprint(const std::string& mode) {
    hash_.update(mode);
    auto digest = hash_.finish();
    if (failed_ || !digest) {
      failed_ = true;
      return {};
    }
    return *digest;
  }

 private:
  // Bytes read into `buf`; 0 at the end, after an error or past the limit.
  std::size_t read(char* buf, std::size_t size) {
    if (failed_ || tooLarge_ || end_) return 0;
    ssize_t n;
    do {
      n = ::read(fd_, buf, size);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      failed_ = true;
      return 0;
    }
    if (n == 0) {
      end_ = true;
      return 0;
    }
    total_ += static_cast<std::uint64_t>(n);
    if (total_ > kPreparedProfileLimit) tooLarge_ = true;
    hash_.update(buf, static_cast<std::size_t>(n));
    if (hash_.failed()) failed_ = true;
    return failed_ || tooLarge_ ? 0 : static_cast<std::size_t>(n);
  }

  // libyaml's input: 1 with the bytes read (none at the end), 0 for an error, which ends the parse.
  static int readHandler(void* data, unsigned char* buffer, size_t size, size_t* sizeRead) {
    auto* self = static_cast<profileReader*>(data);
    *sizeRead = self->read(reinterpret_cast<char*>(buffer), size);
    return self->failed_ || self->tooLarge_ ? 0 : 1;
  }

  int fd_;
  base::Sha256 hash_;
  std::vector<char> buf_;
  std::uint64_t total_ = 0;
  bool failed_ = false;
  bool tooLarge_ = false;
  bool end_ = false;
};

// The fingerprint of the profile behind `file` and of the mode that `lookupMode` gives (stored in
// `mode`). The profile is read and hashed on a thread of its own while the mode is looked up, which
// runs `uci`; on this thread when no thread can be started.
base::Result<std::array<std::uint8_t, 32>> profileFingerprint(const profileFile& file, std::string& mode,
                                                              const std::function<std::string()>& lookupMode) {
  profileReader reader(file.fd());
  std::future<void> hashing;
  try {
    hashing = std::async(std::launch::async, [&reader] { reader.drain(); });
  } catch (const std::system_error&) {
  }
  mode = lookupMode();
  if (hashing.valid()) {
    hashing.get();
  } else {
    reader.drain();
  }
  auto fingerprint = reader.fingerprint(mode);
  if (reader.failed()) return base::err(kMsgProfileRead);
  return fingerprint;
}

// Writes the reduced configuration of the profile behind `file`; `fingerprint` receives the
// fingerprint of the bytes that were reduced.
base::Status reduceProfileFile(std::ostream& out, const profileFile& file, const std::string& controllerAddress,
                               const std::string& secret, const std::string& mode,
                               std::array<std::uint8_t, 32>& fingerprint) {
  profileReader reader(file.fd());
  base::Status reduced = base::Status::success();
  try {
    yamlParser parser;
    reader.attach(parser);
    reduced = reduceProfile(out, parser, controllerAddress, secret, mode);
  } catch (const reductionError& err) {
    reduced = base::err(err.message);
  }
  reader.drain();
  fingerprint = reader.fingerprint(mode);
  if (reader.failed()) return base::err(kMsgProfileRead);
  if (reader.tooLarge()) return base::err(kMsgUnusable);
  return reduced;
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
  auto digest = base::sha256Digest(name);
  if (!digest) return {};
  return "providers/" + base::hexEncode(std::string_view(reinterpret_cast<const char*>(digest->data()), 8)) + ".yaml";
}


base::Status writePreparedConfiguration(std::ostream& out, std::string_view profile,
                                        const std::string& controllerAddress, const std::string& secret,
                                        const std::string& mode) {
  if (profile.size() > kPreparedProfileLimit) return base::err(kMsgUnusable);
  try {
    yamlParser parser;
    yaml_parser_set_input_string(parser.get(), reinterpret_cast<const unsigned char*>(profile.data()),
                                 profile.size());
    return reduceProfile(out, parser, controllerAddress, secret, mode);
  } catch (const reductionError& err) {
    return base::err(err.message);
  }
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
// The node listing

namespace {

bool jsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The web form's escape for the character at the start of `s`, or nullptr; `length` receives the
// bytes it replaces.
const char* webEscape(std::string_view s, std::size_t& length) {
  switch (s[0]) {
    case '<':
      length = 1;
      return "\\u003c";
    case '>':
      length = 1;
      return "\\u003e";
    case '&':
      length = 1;
      return "\\u0026";
    default:
      if (s.size() >= 3 && static_cast<unsigned char>(s[0]) == 0xE2 && static_cast<unsigned char>(s[1]) == 0x80 &&
          (static_cast<unsigned char>(s[2]) == 0xA8 || static_cast<unsigned char>(s[2]) == 0xA9)) {
        length = 3;
        return static_cast<unsigned char>(s[2]) == 0xA8 ? "\\u2028" : "\\u2029";
      }
      return nullptr;
  }
}

// Finds the characters the web form escapes, left to right: each of the four lead bytes ("<", ">",
// "&", and 0xE2 for U+2028 and U+2029) is looked for with memchr, so a listing with few or none of
// them is passed over at memory speed.
class escapeFinder {
 public:
  explicit escapeFinder(std::string_view s) : s_(s) {
    for (std::size_t k = 0; k < 4; ++k) next_[k] = find(k, 0);
  }
  // Offset of the next escaped character at or after `from` (from never goes back); npos at the end.
  std::size_t next(std::size_t from) {
    for (;;) {
      std::size_t best = std::string_view::npos;
      std::size_t which = 0;
      for (std::size_t k = 0; k < 4; ++k) {
        if (next_[k] < from) next_[k] = find(k, from);
        if (next_[k] < best) {
          best = next_[k];
          which = k;
        }
      }
      if (best == std::string_view::npos) return best;
      std::size_t length = 1;
      if (webEscape(s_.substr(best), length)) return best;
      next_[which] = find(which, best + 1);  // 0xE2 leading another character
      from = best + 1;
    }
  }

 private:
  std::size_t find(std::size_t k, std::size_t from) const {
    static constexpr char kLeads[4] = {'<', '>', '&', '\xE2'};
    if (from >= s_.size()) return std::string_view::npos;
    const void* p = std::memchr(s_.data() + from, kLeads[k], s_.size() - from);
    return p ? static_cast<std::size_t>(static_cast<const char*>(p) - s_.data()) : std::string_view::npos;
  }

  std::string_view s_;
  std::size_t next_[4];
};

// Whether a member name of the object might decode to "prepared": only when the text holds it as
// it stands, or one of its letters written as a \u escape ("\u0061" a, "\u0064" d, "\u0065" e,
// "\u0070" p, "\u0072" r). Escapes of other characters (a core's "\u003c" for "<") do not count.
bool mightNamePrepared(std::string_view s) {
  static constexpr std::string_view kName = "prepared";
  static const std::boyer_moore_horspool_searcher<std::string_view::const_iterator> kSearcher(kName.begin(),
                                                                                             kName.end());
  if (std::search(s.begin(), s.end(), kSearcher) != s.end()) return true;
  for (std::size_t i = 0; i < s.size(); i += 2) {  // past a backslash and the character it escapes
    const void* p = std::memchr(s.data() + i, '\\', s.size() - i);
    if (!p) break;
    i = static_cast<std::size_t>(static_cast<const char*>(p) - s.data());
    std::string_view escape = s.substr(i, 6);
    if (escape == "\\u0061" || escape == "\\u0064" || escape == "\\u0065" || escape == "\\u0070" ||
        escape == "\\u0072") {
      return true;
    }
  }
  return false;
}

// Whether the top level of the JSON object `obj` (from its opening brace) has a member named
// "prepared", or one whose name is written with escapes.
bool hasPreparedMember(std::string_view obj) {
  std::size_t depth = 0;
  bool expectKey = false;
  for (std::size_t i = 0; i < obj.size(); ++i) {
    char c = obj[i];
    if (c == '"') {
      std::size_t start = ++i;
      bool escaped = false;
      while (i < obj.size() && obj[i] != '"') {
        if (obj[i] == '\\') {
          escaped = true;
          ++i;
        }
        ++i;
      }
      if (depth == 1 && expectKey) {
        if (escaped || obj.substr(start, i - start) == "prepared") return true;
        expectKey = false;
      }
    } else if (c == '{' || c == '[') {
      expectKey = ++depth == 1;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return false;
    } else if (c == ',' && depth == 1) {
      expectKey = true;
    }
  }
  return false;
}

}  // namespace

std::optional<nodeListing> nodeListing::of(std::string_view reply, bool prepared) {
  // The reply is one JSON value with white space around it: an object starts with its first byte
  // and ends with its last.
  std::size_t open = 0;
  while (open < reply.size() && jsonSpace(reply[open])) ++open;
  std::size_t end = reply.size();
  while (end > open && jsonSpace(reply[end - 1])) --end;
  if (end - open < 2 || reply[open] != '{' || reply[end - 1] != '}') return std::nullopt;

  nodeListing out;
  out.reply_ = reply;
  out.open_ = open;
  out.close_ = end - 1;
  std::string_view obj = reply.substr(open, end - open);

  if (mightNamePrepared(obj) && hasPreparedMember(obj)) {
    // The member is replaced, as a decoded object does it; rare enough for the tree.
    auto parsed = base::json::parse(reply, {512});
    if (!parsed || !parsed->isObject()) return std::nullopt;
    parsed->set("prepared", prepared);
    out.rebuilt_ = base::json::encodeWeb(*parsed);
    out.rebuilt_ += '\n';
    out.size_ = out.rebuilt_.size();
    return out;
  }

  escapeFinder escapes(obj);
  for (std::size_t i = escapes.next(0); i != std::string_view::npos;) {
    std::size_t length = 1;
    webEscape(obj.substr(i), length);
    out.extra_ += 6 - length;
    i = escapes.next(i + length);
  }
  std::size_t first = 1;
  while (first < obj.size() && jsonSpace(obj[first])) ++first;
  bool empty = obj[first] == '}';
  out.insert_ = empty ? (prepared ? "\"prepared\":true" : "\"prepared\":false")
                      : (prepared ? ",\"prepared\":true" : ",\"prepared\":false");
  out.size_ = obj.size() + out.extra_ + out.insert_.size() + 1;  // and a line feed
  return out;
}

bool nodeListing::write(const std::function<bool(std::string_view)>& out) const {
  if (!rebuilt_.empty()) return out(rebuilt_);
  // Outside strings none of the escaped characters can occur, so every one found is in a string.
  std::string_view body = reply_.substr(open_, close_ - open_);
  std::size_t start = 0;
  if (extra_) {
    escapeFinder escapes(body);
    for (std::size_t i = escapes.next(0); i != std::string_view::npos; i = escapes.next(start)) {
      std::size_t length = 1;
      const char* escape = webEscape(body.substr(i), length);
      if ((i > start && !out(body.substr(start, i - start))) || !out(escape)) return false;
      start = i + length;
    }
  }
  if (start < body.size() && !out(body.substr(start))) return false;
  return out(insert_) && out("}\n");
}

std::string nodeListing::text() const {
  std::string s;
  s.reserve(size_);
  write([&s](std::string_view piece) {
    s.append(piece);
    return true;
  });
  return s;
}

// ---------------------------------------------------------------------------------------------
// The adapter's private-core operations (prepareMu held by the caller).

base::Result<std::shared_ptr<openClash>> openClash::preparedAdapter(const Context& ctx) {
  std::string profilePath = base::joinPath(base::joinPath(root, "config"), "lumeta.yaml");
  auto profile = profileFile::open(profilePath);
  if (!profile) return base::err(profile.error());
  // The profile is only hashed here, a piece at a time: while it stays the same, a listing does not
  // hold it in memory.
  std::string mode;
  auto fingerprint = profileFingerprint(**profile, mode, [&] { return option(ctx, "proxy_mode"); });
  if (!fingerprint) return base::err(fingerprint.error());

  if (prepared && prepared->done.done()) closePreparedLocked();
  if (prepared && prepared->fingerprint != *fingerprint) closePreparedLocked();

  if (!prepared) {
    auto port = reservePreparedPort();
    if (!port) return base::err(port.error());
    auto random = base::randomBytes(32);
    if (!random) return base::err(kMsgSecret);
    std::string secret = base::hexEncode(*random);
    std::string address = "127.0.0.1:" + std::to_string(*port);

    // The reduced configuration goes straight into its file as the profile is read again, so that
    // a large profile is never held in memory; an unusable profile removes the directory again. The
    // core's fingerprint is that of the bytes reduced (the file may have changed since it was hashed).
    auto dir = makePreparedDirectory();
    if (!dir) return base::err(dir.error());
    std::array<std::uint8_t, 32> reducedFingerprint{};
    auto written = writePreparedFile(base::joinPath(*dir, "config.yaml"), [&](std::ostream& out) {
      return reduceProfileFile(out, **profile, address, secret, mode, reducedFingerprint);
    });
    profile->reset();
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
    core->fingerprint = reducedFingerprint;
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
