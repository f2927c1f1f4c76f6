#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace orvi::channels {

// A QR code could not be drawn (the content is too long for one).
class QRCodeError : public orvi::Error {
 public:
  using orvi::Error::Error;
};

// `content` as a QR code (medium error correction) in a PNG picture of
// `size` by `size` pixels, black on white with a quiet zone of four modules.
// Throws QRCodeError.
std::string QRCodePNG(std::string_view content, int size = 256);

// The same as a data URL: "data:image/png;base64," and the PNG in Base64.
// Throws QRCodeError.
std::string QRCodeDataURL(std::string_view content, int size = 256);

}  // namespace orvi::channels
