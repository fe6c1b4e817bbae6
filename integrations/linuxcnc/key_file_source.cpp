// SPDX-License-Identifier: GPL-2.0-or-later
#include "plaintext_source.h"

#include <optional>

#include "VarnelEncrypt.h"
#include "key_source.h"
#include "sealed_program.h"

namespace varnel_linuxcnc {

namespace {

class key_file_decryptor final : public plaintext_source {
public:
    int decrypt(int encrypted, const std::string& name, std::string& error) override
    {
        const int plaintext =
            varnelcrypt::sealed::decrypt_program(&::decode_cnc_file, key.c_str(), encrypted, error);
        if (plaintext < 0) {
            error = "'" + name + "' " + error;
        }
        return plaintext;
    }

    varnelcrypt::secret key;
};

} // namespace

std::unique_ptr<plaintext_source> key_file_source(const std::string& key_file, std::string& error)
{
    auto source = std::make_unique<key_file_decryptor>();
    varnelcrypt::key_options options;
    options.key_file = key_file;
    options.may_prompt = false;
    std::optional<varnelcrypt::safe_place::file_id> read_from;
    if (varnelcrypt::obtain_key(options, source->key, read_from, error) !=
        varnelcrypt::key_status::found) {
        return nullptr;
    }
    return source;
}

} // namespace varnel_linuxcnc
