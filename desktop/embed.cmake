# Writes OUT: the configuration text and the icon images as constant data.
file(READ ${CONFIG} config_text)
function(bytes_of file var)
  file(READ ${file} hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  set(${var} "${bytes}" PARENT_SCOPE)
endfunction()
bytes_of(${TRAY} tray_bytes)
bytes_of(${WINDOW_ICON} window_bytes)
file(WRITE ${OUT}.tmp
"// Generated from desktop/config/app.json and desktop/icons; do not edit.
#include <string_view>
namespace vesk::desktop {
extern const std::string_view kAppConfigJson;
extern const std::string_view kTrayPng;
extern const std::string_view kWindowIconPng;
const std::string_view kAppConfigJson = R\"vesk_config(${config_text})vesk_config\";
static const char tray_png[] = {${tray_bytes}};
const std::string_view kTrayPng(tray_png, sizeof tray_png);
static const char window_png[] = {${window_bytes}};
const std::string_view kWindowIconPng(window_png, sizeof window_png);
}
")
file(RENAME ${OUT}.tmp ${OUT})
