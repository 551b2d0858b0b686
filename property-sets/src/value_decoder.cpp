#include "value_decoder.h"

#include <bit>

#include "byte_cursor.h"
#include "format.h"

namespace propset {
namespace {

namespace f = format;

// Bytes one element of a vector of `type` takes at least; 0 for a type that cannot be a
// vector's element.
std::size_t MinElementSize(std::uint16_t type) {
  switch (type) {
    case f::kI1:
    case f::kUi1:
      return 1;
    case f::kI2:
    case f::kUi2:
    case f::kBool:
      return 2;
    case f::kI4:
    case f::kUi4:
    case f::kInt:
    case f::kUint:
    case f::kR4:
    case f::kError:
    case f::kBstr:
    case f::kLpstr:
    case f::kLpwstr:
    case f::kBlob:
    case f::kCf:
    case f::kVariant:
      return 4;
    case f::kR8:
    case f::kCy:
    case f::kDate:
    case f::kI8:
    case f::kUi8:
    case f::kFiletime:
      return 8;
    case f::kClsid:
      return 16;
    default:
      return 0;
  }
}

bool IsKnownScalar(std::uint16_t type) {
  return type == f::kEmpty || type == f::kNull ||
         (MinElementSize(type) != 0 && type != f::kVariant);
}

// Types whose length is stored with them: strings, blobs, pictures.
bool IsVariableLength(std::uint16_t type) {
  return type == f::kBstr || type == f::kLpstr || type == f::kLpwstr || type == f::kBlob ||
         type == f::kCf;
}

class Decoder {
 public:
  explicit Decoder(const ValueContext& context) : c_(context) {}

  // The top-level value at the cursor: type word, padding, data.
  Value Top(ByteCursor& in, std::size_t unknown_end) {
    Value v;
    if (!c_.budget->Spend(sizeof(Value))) return Failed(v, Status::kTooLarge);
    std::size_t base = in.pos();
    v.type = in.U16();
    in.Skip(2);
    if (!in.ok()) return Failed(v, Status::kTruncated);
    std::uint16_t element = v.type & ~f::kVector;
    if ((v.type & f::kVector) != 0 && MinElementSize(element) != 0) {
      Vector(in, element, &v);
    } else if ((v.type & f::kVector) != 0 || !IsKnownScalar(v.type)) {
      if (v.type == f::kVariant) return Failed(v, Status::kBadType);
      Unknown(in, unknown_end, &v);
    } else {
      Scalar(in, v.type, base, /*pad=*/true, &v);
    }
    in.AlignFrom(base);
    return v;
  }

 private:
  static Value& Failed(Value& v, Status s) {
    v.status = s;
    return v;
  }

  void Unknown(ByteCursor& in, std::size_t unknown_end, Value* v) {
    v->kind = Kind::kUnknown;
    std::size_t n = unknown_end > in.pos() ? unknown_end - in.pos() : 0;
    if (n > in.remaining()) n = in.remaining();
    if (!c_.budget->Spend(n)) {
      v->status = Status::kTooLarge;
      return;
    }
    auto bytes = in.Take(n);
    v->bytes.assign(bytes.begin(), bytes.end());
  }

  // One value of a known scalar type at the cursor. `pad` moves past the padding to a
  // multiple of 4 from `base` (values standing alone; packed vector elements have none).
  void Scalar(ByteCursor& in, std::uint16_t type, std::size_t base, bool pad, Value* v) {
    v->type = type;
    switch (type) {
      case f::kEmpty:
      case f::kNull:
        v->kind = Kind::kEmpty;
        break;
      case f::kI1:
        Signed(v, static_cast<std::int8_t>(in.U8()));
        break;
      case f::kUi1:
        Unsigned(v, in.U8());
        break;
      case f::kI2:
        Signed(v, static_cast<std::int16_t>(in.U16()));
        break;
      case f::kUi2:
        Unsigned(v, in.U16());
        break;
      case f::kI4:
      case f::kInt:
        Signed(v, static_cast<std::int32_t>(in.U32()));
        break;
      case f::kUi4:
      case f::kUint:
        Unsigned(v, in.U32());
        break;
      case f::kI8:
        Signed(v, static_cast<std::int64_t>(in.U64()));
        break;
      case f::kUi8:
        Unsigned(v, in.U64());
        break;
      case f::kR4:
        v->kind = Kind::kReal;
        v->real = std::bit_cast<float>(in.U32());
        break;
      case f::kR8:
        v->kind = Kind::kReal;
        v->real = std::bit_cast<double>(in.U64());
        break;
      case f::kDate:
        v->kind = Kind::kDate;
        v->real = std::bit_cast<double>(in.U64());
        break;
      case f::kCy:
        v->kind = Kind::kCurrency;
        v->integer = static_cast<std::int64_t>(in.U64());
        break;
      case f::kBool:
        v->kind = Kind::kBool;
        v->integer = in.U16() != 0 ? 1 : 0;
        break;
      case f::kError:
        v->kind = Kind::kError;
        v->unsigned_integer = in.U32();
        break;
      case f::kFiletime:
        v->kind = c_.duration ? Kind::kDuration : Kind::kTime;
        v->unsigned_integer = in.U64();
        break;
      case f::kClsid:
        v->kind = Kind::kClsid;
        v->text = GuidText(in.Guid());
        break;
      case f::kBlob:
        Blob(in, v);
        break;
      case f::kCf:
        Clipboard(in, v);
        break;
      case f::kBstr:
      case f::kLpstr:
      case f::kLpwstr:
        String(in, type, v);
        break;
      default:
        v->status = Status::kBadType;
        return;
    }
    if (!in.ok() && v->status == Status::kOk) v->status = Status::kTruncated;
    if (pad && !in.AlignFrom(base)) odd_padding_ = true;
  }

  static void Signed(Value* v, std::int64_t x) {
    v->kind = Kind::kSigned;
    v->integer = x;
  }
  static void Unsigned(Value* v, std::uint64_t x) {
    v->kind = Kind::kUnsigned;
    v->unsigned_integer = x;
  }

  void Blob(ByteCursor& in, Value* v) {
    v->kind = Kind::kBytes;
    std::uint32_t count = in.U32();
    if (!in.ok()) return;
    if (count > in.remaining()) {
      v->status = Status::kTruncated;
      in.Skip(count);
      return;
    }
    if (!c_.budget->Spend(count)) {
      v->status = Status::kTooLarge;
      return;
    }
    auto bytes = in.Take(count);
    v->bytes.assign(bytes.begin(), bytes.end());
  }

  // A picture: its byte count, then a format tag and, for Windows and Macintosh formats,
  // the clipboard format, then the picture's bytes.
  void Clipboard(ByteCursor& in, Value* v) {
    Blob(in, v);
    v->kind = Kind::kThumbnail;
    if (v->status != Status::kOk) return;
    ByteCursor data(v->bytes);
    std::size_t header = 0;
    if (data.remaining() >= 4) {
      v->integer = static_cast<std::int32_t>(data.U32());
      header = 4;
      if ((v->integer == f::kCfWindows || v->integer == f::kCfMacintosh) && data.remaining() >= 4) {
        v->unsigned_integer = data.U32();
        header = 8;
      }
    }
    v->bytes.erase(v->bytes.begin(), v->bytes.begin() + static_cast<std::ptrdiff_t>(header));
  }

  // A string: its count (bytes for BSTR and LPSTR, UTF-16 characters for LPWSTR) and its
  // code units, the last one the terminating zero.
  void String(ByteCursor& in, std::uint16_t type, Value* v) {
    v->kind = Kind::kText;
    std::uint64_t count = in.U32();
    if (!in.ok()) return;
    const CodePageConverter* converter = type == f::kLpwstr ? c_.wide : c_.narrow;
    std::uint64_t size = type == f::kLpwstr ? count * 2 : count;
    if (size > in.remaining()) {
      v->status = Status::kTruncated;
      in.Skip(in.remaining() + 1);
      return;
    }
    auto bytes = in.Take(size);
    std::size_t unit = converter->unit();
    if (type == f::kLpwstr) unit = 2;
    if (bytes.size() >= unit) {
      for (std::size_t k = bytes.size() - unit; k < bytes.size(); ++k)
        if (bytes[k] != 0) unterminated_ = true;
    }
    // At most 4 bytes of UTF-8 for each byte in.
    if (!c_.budget->Spend(bytes.size() * 4)) {
      v->status = Status::kTooLarge;
      return;
    }
    if (!converter->valid()) {
      v->status = Status::kBadCodePage;
    } else if (auto text = converter->ToUtf8(bytes)) {
      v->text = std::move(*text);
      return;
    } else {
      v->status = Status::kUnconvertible;
    }
    v->bytes.assign(bytes.begin(), bytes.end());
  }

  void Vector(ByteCursor& in, std::uint16_t element, Value* v) {
    v->kind = Kind::kVector;
    std::uint32_t count = in.U32();
    if (!in.ok()) {
      v->status = Status::kTruncated;
      return;
    }
    if (count > in.remaining() / MinElementSize(element)) {
      v->status = Status::kBadCount;
      return;
    }
    if (!IsVariableLength(element) && element != f::kVariant) {
      Elements(in, element, count, /*pad=*/false, v);
      return;
    }
    // Strings and blobs inside a vector are padded to 4 with zeros, but some writers leave
    // the padding out: read them padded, and unpadded when that does not give whole,
    // terminated strings with zero padding.
    std::size_t budget = c_.budget->left();
    ByteCursor padded = in;
    unterminated_ = false;
    odd_padding_ = false;
    Elements(padded, element, count, /*pad=*/true, v);
    if (v->status == Status::kOk && !unterminated_ && !odd_padding_) {
      in = padded;
      return;
    }
    Value first = std::move(*v);
    std::size_t first_budget = c_.budget->left();
    c_.budget->Restore(budget);
    ByteCursor unpadded = in;
    unterminated_ = false;
    *v = Value{};
    v->type = first.type;
    v->kind = Kind::kVector;
    Elements(unpadded, element, count, /*pad=*/false, v);
    if (v->status == Status::kOk && !unterminated_) {
      in = unpadded;
      return;
    }
    *v = std::move(first);
    c_.budget->Restore(first_budget);
    in = padded;
  }

  // `count` elements of `element` (already checked to fit); stops at the first element that
  // leaves the cursor unusable. `pad`: variable-length elements are padded to 4 (scalars in
  // a VARIANT always are; other scalars are packed).
  void Elements(ByteCursor& in, std::uint16_t element, std::uint32_t count, bool pad, Value* v) {
    if (!c_.budget->Spend(std::size_t{count} * sizeof(Value))) {
      v->status = Status::kTooLarge;
      return;
    }
    v->elements.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
      Value e;
      std::size_t base = in.pos();
      if (element == f::kVariant) {
        e.type = in.U16();
        in.Skip(2);
        if (!in.ok()) {
          e.status = Status::kTruncated;
        } else if (!IsKnownScalar(e.type)) {
          // Its length is unknown, so nothing after it can be found.
          e.status = Status::kBadType;
        } else {
          Scalar(in, e.type, base, pad || !IsVariableLength(e.type), &e);
        }
      } else {
        Scalar(in, element, base, pad && IsVariableLength(element), &e);
      }
      Status s = e.status;
      v->elements.push_back(std::move(e));
      if (s != Status::kOk && v->status == Status::kOk) v->status = s;
      if (!in.ok() || s == Status::kBadType || s == Status::kTooLarge) break;
    }
  }

  const ValueContext& c_;
  bool unterminated_ = false;  // a string did not end in its terminating zero
  bool odd_padding_ = false;   // padding held something other than zeros
};

}  // namespace

Value DecodeValue(std::span<const std::uint8_t> section, std::size_t offset,
                  std::size_t unknown_end, const ValueContext& context, std::size_t* end) {
  ByteCursor in(section, offset);
  Decoder decoder(context);
  Value v = decoder.Top(in, unknown_end);
  *end = in.ok() ? in.pos() : section.size();
  return v;
}

}  // namespace propset
