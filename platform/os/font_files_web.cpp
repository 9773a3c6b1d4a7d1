// In the browser: the Liberation Sans the page brings along (fonts/ beside
// images/ and media/).
#include "platform/font_files.h"

namespace plat {

FontFiles FindFontFiles() {
  return {"fonts/LiberationSans-Regular.ttf", "fonts/LiberationSans-Bold.ttf"};
}

}  // namespace plat
