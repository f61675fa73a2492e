#!/usr/bin/env python3
"""Generates the tracing library's control-message classes from messages.schema.

Usage: make_messages.py <schema> <out.h> <out.cc> [<out.proto>]

Every class has the same form: one member per field in declaration order (the serializer's
order), the unknown-fields bytes, and presence bits for ids 0 to the highest id. The optional
.proto output describes the same schema for the host's protoc; tests use it as an independent
reader of names and types.
"""
import re
import sys

SCALARS = {
    # kind: (C++ type, wire type, proto type)
    "bool": ("bool", 0, "bool"),
    "int32": ("int32_t", 0, "int32"),
    "enum": ("int32_t", 0, "int32"),
    "uint32": ("uint32_t", 0, "uint32"),
    "int64": ("int64_t", 0, "int64"),
    "uint64": ("uint64_t", 0, "uint64"),
    "sint32": ("int32_t", 0, "sint32"),
    "sint64": ("int64_t", 0, "sint64"),
    "fixed32": ("uint32_t", 5, "fixed32"),
    "sfixed32": ("int32_t", 5, "sfixed32"),
    "fixed64": ("uint64_t", 1, "fixed64"),
    "sfixed64": ("int64_t", 1, "sfixed64"),
    "float": ("float", 5, "float"),
    "double": ("double", 1, "double"),
}
STRINGS = {"string", "bytes"}
KEYWORDS = {"register", "delete", "default", "class", "new", "operator", "template", "union",
            "private", "public", "protected", "virtual", "switch", "case", "char", "int"}


class Field:
    def __init__(self, fid, name, kind):
        self.id = fid
        self.name = name
        self.repeated = False
        self.packed = False
        self.marker = False
        words = kind.split()
        if words[0] == "repeated":
            self.repeated = True
            words = words[1:]
        elif words[0] == "packed":
            self.repeated = True
            self.packed = True
            words = words[1:]
        elif words[0] == "marker":
            self.marker = True
        self.kind = words[0]
        self.is_message = self.kind[0].isupper()
        self.is_string = self.kind in STRINGS
        self.ident = name + "_" if name in KEYWORDS else name

    def cpp_type(self):
        if self.is_message:
            return self.kind
        if self.is_string:
            return "std::string"
        return SCALARS[self.kind][0]


def parse_schema(path):
    messages = []
    current = None
    for raw in open(path):
        line = raw.split("#", 1)[0].rstrip()
        if not line.strip():
            continue
        m = re.match(r"^message (\w+)$", line)
        if m:
            current = {"name": m.group(1), "fields": []}
            messages.append(current)
            continue
        m = re.match(r"^\s+(\d+) (\w+) (.+)$", line)
        if not m or current is None:
            raise SystemExit("bad schema line: " + raw)
        current["fields"].append(Field(int(m.group(1)), m.group(2), m.group(3).strip()))
    names = {msg["name"] for msg in messages}
    for msg in messages:
        msg["max_id"] = max(f.id for f in msg["fields"])
        for f in msg["fields"]:
            if f.is_message and f.kind not in names:
                raise SystemExit("unknown message " + f.kind)
    return messages


def order(messages):
    """Messages ordered so that every class follows the classes it holds by value or owns."""
    by_name = {m["name"]: m for m in messages}
    done, out = set(), []

    def visit(m, stack):
        if m["name"] in done:
            return
        stack.add(m["name"])
        for f in m["fields"]:
            if f.is_message and f.kind != m["name"] and f.kind not in stack:
                visit(by_name[f.kind], stack)
        stack.discard(m["name"])
        done.add(m["name"])
        out.append(m)

    for m in messages:
        visit(m, set())
    return out


def member(f):
    if f.marker:
        return None
    if f.repeated:
        return "std::vector<%s> %s_;" % (f.cpp_type(), f.ident)
    if f.is_message:
        return "OwnedMessage<%s> %s_;" % (f.kind, f.ident)
    if f.is_string:
        return "std::string %s_;" % f.ident
    return "%s %s_{};" % (f.cpp_type(), f.ident)


def accessors(f, cls):
    n, i = f.name, f.ident
    out = []
    if f.marker:
        out.append("bool has_%s() const { return presence_.test(%d); }" % (n, f.id))
        return out
    t = f.cpp_type()
    if f.repeated:
        out.append("const std::vector<%s>& %s() const { return %s_; }" % (t, i, i))
        out.append("std::vector<%s>* mutable_%s() { return &%s_; }" % (t, n, i))
        out.append("int %s_size() const { return static_cast<int>(%s_.size()); }" % (n, i))
        out.append("void clear_%s() { %s_.clear(); }" % (n, i))
        if f.is_message:
            out.append("%s* add_%s();" % (t, n))
        elif f.is_string:
            out.append("void add_%s(std::string value) { %s_.push_back(std::move(value)); }"
                       % (n, i))
        else:
            out.append("void add_%s(%s value) { %s_.push_back(value); }" % (n, t, i))
        return out
    out.append("bool has_%s() const { return presence_.test(%d); }" % (n, f.id))
    if f.is_message:
        out.append("const %s& %s() const { return *%s_; }" % (t, i, i))
        out.append("%s* mutable_%s() { presence_.set(%d); return %s_.get(); }" % (t, n, f.id, i))
    elif f.is_string:
        out.append("const std::string& %s() const { return %s_; }" % (i, i))
        out.append("void set_%s(std::string value) { %s_ = std::move(value); presence_.set(%d); }"
                   % (n, i, f.id))
        out.append("void set_%s(const void* data, size_t size) { %s_.assign("
                   "static_cast<const char*>(data), size); presence_.set(%d); }" % (n, i, f.id))
        out.append("std::string* mutable_%s() { presence_.set(%d); return &%s_; }" % (n, f.id, i))
    else:
        out.append("%s %s() const { return %s_; }" % (t, i, i))
        out.append("void set_%s(%s value) { %s_ = value; presence_.set(%d); }" % (n, t, i, f.id))
    return out


def write_scalar(f, value):
    k = f.kind
    fid = f.id
    if k == "bool":
        return "msg->AppendTinyVarInt(%d, %s ? 1 : 0);" % (fid, value)
    if k in ("int32", "enum"):
        return "msg->AppendVarInt(%d, static_cast<int32_t>(%s));" % (fid, value)
    if k == "uint32":
        return "msg->AppendVarInt(%d, static_cast<uint32_t>(%s));" % (fid, value)
    if k == "int64":
        return "msg->AppendVarInt(%d, static_cast<int64_t>(%s));" % (fid, value)
    if k == "uint64":
        return "msg->AppendVarInt(%d, static_cast<uint64_t>(%s));" % (fid, value)
    if k == "sint32":
        return "msg->AppendVarInt(%d, proto_utils::ZigZagEncode32(%s));" % (fid, value)
    if k == "sint64":
        return "msg->AppendVarInt(%d, proto_utils::ZigZagEncode(%s));" % (fid, value)
    if k in ("fixed32", "sfixed32"):
        return "msg->AppendFixed32(%d, static_cast<uint32_t>(%s));" % (fid, value)
    if k in ("fixed64", "sfixed64"):
        return "msg->AppendFixed64(%d, static_cast<uint64_t>(%s));" % (fid, value)
    if k == "float":
        return "msg->AppendFixed32(%d, %s);" % (fid, value)
    if k == "double":
        return "msg->AppendFixed64(%d, %s);" % (fid, value)
    raise SystemExit("no writer for " + k)


def read_scalar(f):
    k = f.kind
    if k == "bool":
        return "field.as_bool()"
    if k in ("int32", "enum", "sfixed32"):
        return "field.as_int32()"
    if k in ("uint32", "fixed32"):
        return "field.as_uint32()"
    if k in ("int64", "sfixed64"):
        return "field.as_int64()"
    if k in ("uint64", "fixed64"):
        return "field.as_uint64()"
    if k == "sint32":
        return "field.as_sint32()"
    if k == "sint64":
        return "field.as_sint64()"
    if k == "float":
        return "field.as_float()"
    if k == "double":
        return "field.as_double()"
    raise SystemExit("no reader for " + k)


def gen_header(messages):
    out = []
    out.append("// Generated by tracing/messages/make_messages.py from messages.schema. Do not edit.")
    out.append("#ifndef TRACING_MESSAGES_MESSAGES_H_")
    out.append("#define TRACING_MESSAGES_MESSAGES_H_")
    out.append("")
    out.append("#include <stddef.h>")
    out.append("#include <stdint.h>")
    out.append("")
    out.append("#include <bitset>")
    out.append("#include <string>")
    out.append("#include <utility>")
    out.append("#include <vector>")
    out.append("")
    out.append('#include "tracing/messages/generated_message.h"')
    out.append("")
    out.append("namespace lumetra {")
    out.append("")
    for m in messages:
        out.append("class %s;" % m["name"])
    out.append("")
    for m in order(messages):
        c = m["name"]
        out.append("class %s : public GeneratedMessage {" % c)
        out.append(" public:")
        out.append("  static constexpr uint32_t kMaxFieldId = %d;" % m["max_id"])
        out.append("  %s();" % c)
        out.append("  ~%s() override;" % c)
        out.append("  %s(const %s&);" % (c, c))
        out.append("  %s& operator=(const %s&);" % (c, c))
        out.append("  %s(%s&&) noexcept;" % (c, c))
        out.append("  %s& operator=(%s&&) noexcept;" % (c, c))
        out.append("  bool operator==(const %s& other) const;" % c)
        out.append("  bool operator!=(const %s& other) const { return !(*this == other); }" % c)
        out.append("")
        out.append("  bool ParseFromArray(const void* data, size_t size) override;")
        out.append("  // ParseFromArray of a message |depth| levels below the outermost one; sets *too_deep and")
        out.append("  // stops when a child would lie deeper than kMaxMessageNesting.")
        out.append("  bool ParseAtDepth(const void* data, size_t size, int depth, bool* too_deep);")
        out.append("  std::string SerializeAsString() const override;")
        out.append("  std::vector<uint8_t> SerializeAsArray() const override;")
        out.append("  void Serialize(ProtoMessage* msg) const;")
        out.append("  const std::string& unknown_fields() const { return unknown_fields_; }")
        out.append("  // Presence bit of any id up to kMaxFieldId (also of ids the schema skips).")
        out.append("  bool has_field(uint32_t id) const { return id <= kMaxFieldId && presence_.test(id); }")
        out.append("")
        for f in m["fields"]:
            for a in accessors(f, c):
                out.append("  " + a)
        out.append("")
        out.append(" private:")
        for f in m["fields"]:
            mem = member(f)
            if mem:
                out.append("  " + mem)
        out.append("  std::string unknown_fields_;")
        out.append("  std::bitset<%d> presence_;" % (m["max_id"] + 1))
        out.append("};")
        out.append("")
    out.append("}  // namespace lumetra")
    out.append("")
    out.append("#endif  // TRACING_MESSAGES_MESSAGES_H_")
    return "\n".join(out) + "\n"


def gen_source(messages):
    out = []
    out.append("// Generated by tracing/messages/make_messages.py from messages.schema. Do not edit.")
    out.append('#include "tracing/messages/messages.h"')
    out.append("")
    out.append('#include "tracing/encoding/proto_decoder.h"')
    out.append('#include "tracing/encoding/scattered_heap_buffer.h"')
    out.append("")
    out.append("namespace lumetra {")
    out.append("")
    for m in order(messages):
        c = m["name"]
        out.append("%s::%s() = default;" % (c, c))
        out.append("%s::~%s() = default;" % (c, c))
        out.append("%s::%s(const %s&) = default;" % (c, c, c))
        out.append("%s& %s::operator=(const %s&) = default;" % (c, c, c))
        out.append("%s::%s(%s&&) noexcept = default;" % (c, c, c))
        out.append("%s& %s::operator=(%s&&) noexcept = default;" % (c, c, c))
        out.append("")
        # Equality: unknown bytes first, then every field in declaration order.
        out.append("bool %s::operator==(const %s& other) const {" % (c, c))
        out.append("  if (unknown_fields_ != other.unknown_fields_)")
        out.append("    return false;")
        for f in m["fields"]:
            if f.marker:
                continue
            if f.is_message and not f.repeated:
                out.append("  if (!(*%s_ == *other.%s_))" % (f.ident, f.ident))
            else:
                out.append("  if (!(%s_ == other.%s_))" % (f.ident, f.ident))
            out.append("    return false;")
        out.append("  return true;")
        out.append("}")
        out.append("")
        for f in m["fields"]:
            if f.repeated and f.is_message:
                out.append("%s* %s::add_%s() {" % (f.kind, c, f.name))
                out.append("  %s_.emplace_back();" % f.ident)
                out.append("  return &%s_.back();" % f.ident)
                out.append("}")
                out.append("")
        # Parsing.
        out.append("bool %s::ParseFromArray(const void* data, size_t size) {" % c)
        out.append("  bool too_deep = false;")
        out.append("  const bool whole = ParseAtDepth(data, size, 0, &too_deep);")
        out.append("  if (too_deep)")
        out.append("    *this = %s();" % c)
        out.append("  return whole;")
        out.append("}")
        out.append("")
        out.append("bool %s::ParseAtDepth(const void* data, size_t size, int depth, bool* too_deep) {" % c)
        out.append("  (void)depth;")
        out.append("  (void)too_deep;")
        for f in m["fields"]:
            if f.repeated:
                out.append("  %s_.clear();" % f.ident)
        out.append("  unknown_fields_.clear();")
        out.append("  bool packed_error = false;")
        out.append("  (void)packed_error;")
        out.append("  ProtoDecoder decoder(data, size);")
        out.append("  for (Field field = decoder.ReadField(); field.valid(); field = decoder.ReadField()) {")
        out.append("    if (field.id() <= kMaxFieldId)")
        out.append("      presence_.set(field.id());")
        out.append("    switch (field.id()) {")
        for f in m["fields"]:
            if f.marker:
                continue
            out.append("      case %d:" % f.id)
            if f.packed:
                out.append("        {")
                out.append("          std::vector<uint64_t> values;")
                out.append("          if (!ReadPackedVarInts(field, &values))")
                out.append("            packed_error = true;")
                out.append("          %s_.insert(%s_.end(), values.begin(), values.end());" % (f.ident, f.ident))
                out.append("        }")
            elif f.repeated and f.is_message:
                out.append("        %s_.emplace_back();" % f.ident)
                out.append("        if (!ParseChild(field, depth, too_deep, &%s_.back()))" % f.ident)
                out.append("          return false;")
            elif f.repeated and f.is_string:
                out.append("        %s_.emplace_back();" % f.ident)
                out.append("        ReadString(field, &%s_.back());" % f.ident)
            elif f.repeated:
                out.append("        %s_.push_back(%s);" % (f.ident, read_scalar(f)))
            elif f.is_message:
                out.append("        if (field.type() == proto_utils::kWireLengthDelimited &&")
                out.append("            !ParseChild(field, depth, too_deep, %s_.get()))" % f.ident)
                out.append("          return false;")
            elif f.is_string:
                out.append("        ReadString(field, &%s_);" % f.ident)
            else:
                out.append("        %s_ = %s;" % (f.ident, read_scalar(f)))
            out.append("        break;")
        out.append("      default:")
        out.append("        field.AppendEncoded(&unknown_fields_);")
        out.append("        break;")
        out.append("    }")
        out.append("  }")
        out.append("  return decoder.bytes_left() == 0 && !packed_error;")
        out.append("}")
        out.append("")
        # Serialization.
        out.append("void %s::Serialize(ProtoMessage* msg) const {" % c)
        for f in m["fields"]:
            if f.marker:
                continue
            i = f.ident
            if f.packed:
                out.append("  {")
                out.append("    PackedVarIntBuffer packed;")
                out.append("    for (uint64_t value : %s_)" % i)
                out.append("      packed.Append(value);")
                out.append("    packed.WriteTo(msg, %d);" % f.id)
                out.append("  }")
            elif f.repeated and f.is_message:
                out.append("  for (const auto& element : %s_)" % i)
                out.append("    element.Serialize(msg->BeginNestedMessage(%d));" % f.id)
            elif f.repeated and f.is_string:
                out.append("  for (const auto& element : %s_)" % i)
                out.append("    msg->AppendBytes(%d, element.data(), static_cast<uint32_t>(element.size()));" % f.id)
            elif f.repeated:
                out.append("  for (auto element : %s_)" % i)
                out.append("    " + write_scalar(f, "element"))
            elif f.is_message:
                out.append("  if (presence_.test(%d))" % f.id)
                out.append("    %s_->Serialize(msg->BeginNestedMessage(%d));" % (i, f.id))
            elif f.is_string:
                out.append("  if (presence_.test(%d))" % f.id)
                out.append("    msg->AppendBytes(%d, %s_.data(), static_cast<uint32_t>(%s_.size()));" % (f.id, i, i))
            else:
                out.append("  if (presence_.test(%d))" % f.id)
                out.append("    " + write_scalar(f, "%s_" % i))
        out.append("  msg->AppendRawBytes(unknown_fields_);")
        out.append("}")
        out.append("")
        out.append("std::string %s::SerializeAsString() const {" % c)
        out.append("  HeapBufferedProtoMessage msg;")
        out.append("  Serialize(msg.get());")
        out.append("  return msg.SerializeAsString();")
        out.append("}")
        out.append("")
        out.append("std::vector<uint8_t> %s::SerializeAsArray() const {" % c)
        out.append("  HeapBufferedProtoMessage msg;")
        out.append("  Serialize(msg.get());")
        out.append("  return msg.SerializeAsBytes();")
        out.append("}")
        out.append("")
    out.append("}  // namespace lumetra")
    return "\n".join(out) + "\n"


def gen_proto(messages):
    out = ['syntax = "proto2";', "package lumetra_check;", ""]
    for m in messages:
        out.append("message %s {" % m["name"])
        for f in m["fields"]:
            if f.marker:
                out.append("  optional bytes %s = %d;" % (f.name, f.id))
                continue
            label = "repeated" if f.repeated else "optional"
            if f.is_message:
                t = f.kind
            elif f.is_string:
                t = f.kind
            else:
                t = SCALARS[f.kind][2]
            opt = " [packed = true]" if f.packed else ""
            out.append("  %s %s %s = %d%s;" % (label, t, f.name, f.id, opt))
        out.append("}")
        out.append("")
    return "\n".join(out)


def main():
    messages = parse_schema(sys.argv[1])
    open(sys.argv[2], "w").write(gen_header(messages))
    open(sys.argv[3], "w").write(gen_source(messages))
    if len(sys.argv) > 4:
        open(sys.argv[4], "w").write(gen_proto(messages))


if __name__ == "__main__":
    main()
