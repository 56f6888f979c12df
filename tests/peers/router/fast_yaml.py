"""Fast YAML loading for Clash profiles (split out so that uci and ubus start without PyYAML)."""

import json

# Fast YAML loading for Clash profiles
#
# PyYAML builds Python objects through its pure-Python composer and resolver even with libyaml, which
# takes over a second for a profile of thousands of nodes.  The loader below builds the objects straight
# from libyaml's events with a memoised scalar resolver; on anything unusual (explicit tags, merge keys,
# complex keys) it steps aside and the safe loader does the whole document, so results and errors stay
# those of yaml.safe_load.

import yaml  # noqa: E402  (python3-yaml)

try:
    _FastLoader = yaml.CSafeLoader
except AttributeError:  # pragma: no cover - libyaml missing
    _FastLoader = None

_RESOLVER = yaml.resolver.Resolver()
_CONSTRUCTOR = yaml.constructor.SafeConstructor()
_STR_TAG = "tag:yaml.org,2002:str"
_SCALAR_CACHE = {}


class _Unusual(Exception):
    pass


def _plain_scalar(value):
    try:
        return _SCALAR_CACHE[value]
    except KeyError:
        pass
    tag = _RESOLVER.resolve(yaml.ScalarNode, value, (True, False))
    if tag == _STR_TAG:
        result = value
    else:
        ctor = yaml.constructor.SafeConstructor.yaml_constructors.get(tag)
        if ctor is None:
            raise _Unusual(tag)
        result = ctor(_CONSTRUCTOR, yaml.ScalarNode(tag, value))
    if len(_SCALAR_CACHE) < 200000:
        _SCALAR_CACHE[value] = result
    return result


def _fast_load(text):
    from yaml.events import (AliasEvent, DocumentStartEvent, MappingEndEvent, MappingStartEvent,
                             ScalarEvent, SequenceEndEvent, SequenceStartEvent, StreamEndEvent)
    parser = _FastLoader(text)
    get_event = parser.get_event
    cache_get = _SCALAR_CACHE.get
    miss = _Unusual
    anchors = {}
    # Each frame: [container, pending key, is sequence, key pending]
    stack = []
    root = None
    documents = 0
    try:
        while True:
            ev = get_event()
            t = type(ev)
            if t is ScalarEvent:
                tag = ev.tag
                if tag is None and not ev.style:
                    val = cache_get(ev.value, miss)
                    if val is miss:
                        val = _plain_scalar(ev.value)
                elif tag is None or tag == "!":
                    val = ev.value
                else:
                    raise _Unusual("tag")
                if ev.anchor is not None:
                    anchors[ev.anchor] = val
            elif t is MappingStartEvent or t is SequenceStartEvent:
                if ev.tag is not None and ev.tag != "!":
                    raise _Unusual("tag")
                is_seq = t is SequenceStartEvent
                container = [] if is_seq else {}
                if ev.anchor is not None:
                    anchors[ev.anchor] = container
                stack.append([container, None, is_seq, False])
                continue
            elif t is MappingEndEvent or t is SequenceEndEvent:
                frame = stack.pop()
                if frame[3]:
                    raise _Unusual("key without value")
                val = frame[0]
            elif t is AliasEvent:
                if ev.anchor not in anchors:
                    raise _Unusual("unknown alias")
                val = anchors[ev.anchor]
            elif t is DocumentStartEvent:
                documents += 1
                if documents > 1:
                    raise _Unusual("several documents")
                continue
            elif ev is None or t is StreamEndEvent:
                break
            else:
                continue
            if not stack:
                root = val
                continue
            frame = stack[-1]
            if frame[2]:
                frame[0].append(val)
            elif not frame[3]:
                if val.__class__ in (dict, list) or (val == "<<" and t is ScalarEvent and not ev.style):
                    raise _Unusual("complex or merge key")
                frame[1] = val
                frame[3] = True
            else:
                frame[0][frame[1]] = val
                frame[3] = False
    finally:
        parser.dispose()
    return root


def load_yaml(text):
    """yaml.safe_load of TEXT (str or bytes), faster for large Clash profiles."""
    if isinstance(text, bytes):
        text = text.decode("utf-8")
    stripped = text.lstrip()
    if stripped.startswith("{"):
        try:
            return json.loads(text)
        except ValueError:
            pass
    if _FastLoader is not None:
        try:
            return _fast_load(text)
        except Exception:
            pass
    loader = _FastLoader or yaml.SafeLoader
    return yaml.load(text, Loader=loader)


