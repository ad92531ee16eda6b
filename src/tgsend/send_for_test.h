// Test access to the Telegram sender's internals. Only tests include this.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "base/tasks.h"
#include "raster/raster_image.h"
#include "tgsend/send.h"

namespace varnel::tgsend {

// Encodes the image of one send as PNG (raster::EncodePNG in production).
using PNGEncoder = std::function<Result<std::string>(const raster::RasterImage&)>;

// SendTelegramImage with the encoding done by `encode`, which sees only
// images that can be encoded: lets a test count the encodings.
Error SendTelegramImageWith(const std::string& chatID, raster::RasterImagePtr img, const SendOptions& options,
                            TaskRunner* tasks, const PNGEncoder& encode);

// Whether TGSEND_DEBUG asks for the debug print: its value, trimmed and
// lower-cased, is one of "1", "on", "yes", "true", "debug".
bool isDebugEnabled();

}  // namespace varnel::tgsend
