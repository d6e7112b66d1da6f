#pragma once

#include <QString>
#include <QStringView>

#include <algorithm>
#include <array>
#include <string_view>

namespace qv {

// The picture qualities a console may ask a host for, in the order its menu lists them. The
// console passes them on as text; only a host gives them a meaning.
inline constexpr std::array<std::string_view, 5> kQualities = {"Auto", "High", "Medium", "Low",
                                                               "VeryLow"};

// What a session starts with, before the operator picks one.
inline QString defaultQuality() { return QString::fromLatin1(kQualities.front()); }

inline bool isQuality(QStringView text) {
  return std::any_of(kQualities.begin(), kQualities.end(), [text](std::string_view quality) {
    return text == QLatin1String(quality.data(), static_cast<qsizetype>(quality.size()));
  });
}

}  // namespace qv
