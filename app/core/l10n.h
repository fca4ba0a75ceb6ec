#pragma once

// The app's texts in Japanese, English and Chinese.

#include <QString>

namespace tessaril::app {

// Translated text of `key` in `languageCode` ("ja", "en", "zh"); falls back to Japanese, then to
// the key itself. Pure: screens call it on every rebuild, so a language change shows at once.
QString t(const QString& key, const QString& languageCode);

}  // namespace tessaril::app
