#include "serve.h"

#include "report.h"

namespace varnelcrypt {

int serve(const serve_options&, const std::function<int(const std::string&)>&)
{
    report("serve: not available on Windows: the key service answers LinuxCNC's interpreter "
           "plugin over a Unix socket");
    return exit_failure;
}

} // namespace varnelcrypt
