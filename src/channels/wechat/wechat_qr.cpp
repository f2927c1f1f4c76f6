/*
 * Draws text as a QR code into a square 8-bit grey buffer and encodes that buffer as a PNG in
 * memory. QRCodePNG paints the modules and hands the finished pixels to writePNG, whose false
 * result it turns into QRCodeError; QRCodeDataURL wraps the same bytes in Base64.
 */
#include "channels/wechat/wechat_qr.h"

#include <memory>
#include <png.h>
#include <qrencode.h>
#include <vector>

#include "base/base64.h"

namespace orvi::channels {
namespace {

constexpr int kQuietZone = 4;  // modules of white around the code

struct QRcodeFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

// Writes the PNG into a string; libpng reports failures through longjmp,
// which must not cross C++ frames with destructors, so everything it
// touches is plain data set up before.
bool writePNG(const std::vector<unsigned char>& pixels, int size, std::string& out) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  std::vector<png_bytep> rows(static_cast<std::size_t>(size));
  for (int y = 0; y < size; ++y) {
    rows[static_cast<std::size_t>(y)] =
        const_cast<png_bytep>(pixels.data() + static_cast<std::size_t>(y) * size);
  }
  // A libpng error in a later call jumps back here with a nonzero value, so this must come before
  // the write calls; both structs are freed on this path as well.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t length) {
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<char*>(data), length);
      },
      nullptr);
  png_set_IHDR(png, info, static_cast<png_uint_32>(size), static_cast<png_uint_32>(size), 8,
               PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_rows(png, info, rows.data());
  png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

std::string QRCodePNG(std::string_view content, int size) {
  // The encoder needs a terminating NUL, which a string_view does not promise.
  const std::string text(content);
  std::unique_ptr<QRcode, QRcodeFree> code(QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_M));
  if (!code) throw QRCodeError("二维码内容过长，无法生成二维码");
  const int modules = code->width + 2 * kQuietZone;
  // Whole pixels per module keep every module equally large. A code 21 wide makes 29 modules with
  // its margins; at size 256 the scale is 8, the offset (256 - 232) / 2 = 12, and the first module
  // starts at 12 + 4 * 8 = 44.
  const int scale = std::max(1, size / modules);
  const int offset = (size - modules * scale) / 2;  // centres what is left over
  std::vector<unsigned char> pixels(static_cast<std::size_t>(size) * size, 0xFF);
  for (int y = 0; y < code->width; ++y) {
    for (int x = 0; x < code->width; ++x) {
      if (!(code->data[y * code->width + x] & 1)) continue;  // the low bit: a dark module
      const int px = offset + (x + kQuietZone) * scale;
      const int py = offset + (y + kQuietZone) * scale;
      for (int dy = 0; dy < scale; ++dy) {
        for (int dx = 0; dx < scale; ++dx) {
          const int cx = px + dx;
          const int cy = py + dy;
          // With size below the module count the scale stays 1 and the offset can be negative:
          // size 20 and 29 modules give -4. This check keeps such writes inside the buffer.
          if (cx >= 0 && cy >= 0 && cx < size && cy < size) {
            pixels[static_cast<std::size_t>(cy) * size + cx] = 0;
          }
        }
      }
    }
  }
  std::string png;
  if (!writePNG(pixels, size, png)) throw QRCodeError("无法生成二维码图片");
  return png;
}

std::string QRCodeDataURL(std::string_view content, int size) {
  return "data:image/png;base64," + base::EncodeBase64(QRCodePNG(content, size));
}

}  // namespace orvi::channels
