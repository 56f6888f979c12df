// The reduced configuration of the private core.
//
// It is produced from libyaml's event stream rather than from a node tree: a subscription of
// thousands of nodes is copied through the emitter as it is read, and the profile itself is read in
// pieces, so the service holds little more than the parser's and the emitter's buffers at any
// time. Only the small parts that are looked into (DNS and the node providers) become trees.
#include "openclash/yaml_reduce.h"

#include <yaml.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <streambuf>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/crypto_api.h"
#include "base/util.h"

namespace openclash {

namespace {

// Top-level keys copied from the profile unchanged.
const char* const kCopiedKeys[] = {"proxies",   "proxy-groups",   "hosts",        "global-client-fingerprint",
                                   "global-ua", "tcp-concurrent", "unified-delay"};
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
  ErrorCode code;
};

// ---------------------------------------------------------------------------------------------
// Scalars

bool isNullPlain(std::string_view v) { return v.empty() || v == "~" || v == "null" || v == "Null" || v == "NULL"; }

bool digitsIn(std::string_view s, int base) {
  if (s.empty() || s.front() == '_' || s.back() == '_') return false;
  for (char c : s) {
    if (c == '_') continue;
    int d = (c >= '0' && c <= '9')   ? c - '0'
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                     : 99;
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
  static const char* const specials[] = {".nan",  ".NaN",  ".NAN",  ".inf",  ".Inf",  ".INF",
                                         "+.inf", "+.Inf", "+.INF", "-.inf", "-.Inf", "-.INF"};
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
  std::string keyText() const { return k == kind::scalar && !isNullScalar(tag, style, value) ? value : std::string(); }
  bool isMergeKey() const {
    return k == kind::scalar && ((tag.empty() && isPlainStyle(style) && value == "<<") || tag == kMergeTag);
  }
};

// The output: libyaml's emitter writing UTF-8 into a stream, one document holding one mapping.
// Every failure (of the emitter or of the stream) is a reductionError.
class yamlWriter {
 public:
  explicit yamlWriter(std::ostream& out) : out_(out) {
    if (!yaml_emitter_initialize(&e_)) throw reductionError{ErrorCode::unusable};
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
    if (!yaml_emitter_flush(&e_)) throw reductionError{ErrorCode::unusable};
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
    if (!initialized) throw reductionError{ErrorCode::unusable};
  }
  // The emitter takes the event over, also when it fails.
  void emit(yaml_event_t& ev) {
    if (!yaml_emitter_emit(&e_, &ev)) throw reductionError{ErrorCode::unusable};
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
  if (depth > kMaxDepth) throw reductionError{ErrorCode::unusable};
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
    if (!key.isScalar()) throw reductionError{ErrorCode::unusable};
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
        if (!item.isMap()) throw reductionError{ErrorCode::unusable};
        sources.push_back(&item);
      }
    } else {
      throw reductionError{ErrorCode::unusable};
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
      if (r.anchor == name) throw reductionError{ErrorCode::unusable};
    }
    auto it = anchors_.find(name);
    if (it == anchors_.end()) throw reductionError{ErrorCode::unusable};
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
    if (opens && ++parserDepth_ > kMaxDepth) throw reductionError{ErrorCode::unusable};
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
    if (++recorded_ > 1000000 + 2 * parsed_) throw reductionError{ErrorCode::unusable};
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
        if (++expanded_ > 100000 + parsed_) throw reductionError{ErrorCode::unusable};
        route(inner);
      }
      return;
    }
    bool opens = ev.kind == evKind::seqStart || ev.kind == evKind::mapStart;
    bool closes = ev.kind == evKind::seqEnd || ev.kind == evKind::mapEnd;

    switch (state_) {
      case rootState::before:
        if (ev.kind != evKind::mapStart) throw reductionError{ErrorCode::unusable};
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
        if (ev.kind != evKind::scalar) throw reductionError{ErrorCode::unusable};
        beginValue(ev);
        return;
      case rootState::value:
        break;
    }

    if (opens && ++depth_ > kMaxDepth) throw reductionError{ErrorCode::unusable};
    if (current_) current_->event(ev);
    if (closes) --depth_;
    if (depth_ == 1) {  // the value is complete
      state_ = rootState::key;
      current_ = nullptr;
    }
  }

  void beginValue(const yamlEvent& key) {
    std::string name = isNullScalar(key.tag, key.style, key.value) ? std::string() : key.value;
    if (!seen_.insert(name).second) throw reductionError{ErrorCode::unusable};  // a key defined twice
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
    if (!yaml_parser_initialize(&p_)) throw reductionError{ErrorCode::unusable};
  }
  ~yamlParser() { yaml_parser_delete(&p_); }
  yamlParser(const yamlParser&) = delete;
  yamlParser& operator=(const yamlParser&) = delete;
  yaml_parser_t* get() { return &p_; }

  // Hands the events of the first document to the reducer; later documents are not read.
  void parseInto(reducer& r) {
    for (;;) {
      yaml_event_t ev;
      if (!yaml_parser_parse(&p_, &ev)) throw reductionError{ErrorCode::unusable};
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
    if (!entry.isMap()) throw reductionError{ErrorCode::provider_format};
    nodePairs pairs = resolvedPairs(entry);
    const ynode* type = lookup(pairs, "type");
    if (!type || !type->isString() || (type->value != "http" && type->value != "inline")) {
      throw reductionError{ErrorCode::local_provider};
    }
    emitTree(e, name);
    e.beginMap();
    bool pathSet = false;
    std::string path = preparedProviderPath(name.keyText());
    if (path.empty()) throw reductionError{ErrorCode::unusable};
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
Status reduceProfile(std::ostream& out, yamlParser& parser, const std::string& controllerAddress,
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
    if (!r.complete()) return Error(ErrorCode::unusable);

    emitDNS(e, r.dns());
    if (ynode* providers = r.providers(); providers && providers->isMap()) emitProviders(e, *providers);
    e.endMap();
    e.finish();
  } catch (const reductionError& err) {
    return Error(err.code);
  } catch (const std::exception&) {  // running out of memory
    return Error(ErrorCode::unusable);
  }
  if (!out) return Error(ErrorCode::unusable);
  return Status::success();
}

}  // namespace

std::string preparedProviderPath(std::string_view name) {
  auto digest = base::sha256Digest(name);
  if (!digest) return {};
  return "providers/" + base::hexEncode(std::string_view(reinterpret_cast<const char*>(digest->data()), 8)) + ".yaml";
}

Status writePreparedConfiguration(std::ostream& out, std::string_view profile, const std::string& controllerAddress,
                                  const std::string& secret, const std::string& mode) {
  if (profile.size() > kPreparedProfileLimit) return Error(ErrorCode::unusable);
  try {
    yamlParser parser;
    yaml_parser_set_input_string(parser.get(), reinterpret_cast<const unsigned char*>(profile.data()), profile.size());
    return reduceProfile(out, parser, controllerAddress, secret, mode);
  } catch (const reductionError& err) {
    return Error(err.code);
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

Result<std::string> preparedConfiguration(std::string_view profile, const std::string& controllerAddress,
                                          const std::string& secret, const std::string& mode) {
  std::string text;
  text.reserve(profile.size() + 4096);
  stringSinkBuffer buf(text);
  std::ostream out(&buf);
  if (auto st = writePreparedConfiguration(out, profile, controllerAddress, secret, mode); !st) return st.failure();
  return text;
}

Status reducePreparedInput(std::ostream& out, yamlReadHandler read, void* data, const std::string& controllerAddress,
                           const std::string& secret, const std::string& mode) {
  try {
    yamlParser parser;
    yaml_parser_set_input(parser.get(), read, data);
    return reduceProfile(out, parser, controllerAddress, secret, mode);
  } catch (const reductionError& err) {
    return Error(err.code);
  }
}

}  // namespace openclash
