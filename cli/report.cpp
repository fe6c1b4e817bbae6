#include "report.h"

#include "platform.h"
#include "text.h"

namespace varnelcrypt {

void report(const std::string& text)
{
    platform::write_error_text("varnelcrypt: " + text::valid_utf8_or_marked(text) + "\n");
}

} // namespace varnelcrypt
