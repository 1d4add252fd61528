#pragma once
// The program's pictures, and the one network picture of the interface (the account avatar).
#include <optional>
#include <string>
#include <vector>

#include <QCoro/QCoroTask>
#include <QIcon>
#include <QPixmap>

namespace korvex {

// gui/icons in the program's data folder.
std::string ICONS_DIR();

// The shipped icon names.
const std::vector<std::string>& ICON_NAMES();

// "{name}.png" from ICONS_DIR; a missing or unreadable file gives an empty icon.
QIcon get_icon(const std::string& name);

inline constexpr int AVATAR_TIMEOUT_MS = 10000;
inline constexpr long long AVATAR_MAX_BYTES = 5LL << 20;

// The picture cut to a circle of `display` logical pixels at the device pixel ratio `ratio`
// (2.0 when the device reports 0): scaled to cover the square, its centre kept, so a picture
// that is not square is cropped rather than squeezed.
QPixmap circular_picture(const QPixmap& picture, int display, qreal ratio);
// The corner radius that keeps a square of this (already rounded) size a circle. A radius
// scaled and rounded on its own can exceed half the size, and a style sheet then draws a square.
inline int circle_radius(int size) { return size / 2; }

// GET without redirects; only a 200 answer whose body decodes as an image gives a picture.
// Every failure gives nothing, silently. The time limit can be shortened (tests). Only public
// addresses are reached, the hosts the build exempts and the model service's own host (or
// `exempt_hosts` alone when given).
QCoro::Task<std::optional<QPixmap>> fetch_avatar(std::string url, int timeout_ms = AVATAR_TIMEOUT_MS,
                                                 std::optional<std::vector<std::string>> exempt_hosts = std::nullopt);

}  // namespace korvex
