// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <memory>
#include <string>

namespace varnel_linuxcnc {

// What turns an encrypted program into one the interpreter can read: a sealed memfd of its
// checked plaintext, which no other process can write and no folder names. A key read from a
// file is one such source; the key service (varnelcrypt serve), which holds the key where the
// operator cannot read it, is the other.
class plaintext_source {
public:
    virtual ~plaintext_source() = default;

    // encrypted: open for reading on a regular file; name: how messages call it. Returns the
    // descriptor of a sealed memfd, close-on-exec, or -1 with error saying why: a file not
    // written by the library, one that does not decrypt to a program under the key, one that
    // changed while it was read.
    virtual int decrypt(int encrypted, const std::string& name, std::string& error) = 0;
};

// A source holding the key read from key_file, as varnelcrypt's --key-file reads it (and on
// the same terms of trust). Null, with error saying why, when the key cannot be used.
std::unique_ptr<plaintext_source> key_file_source(const std::string& key_file, std::string& error);

// A client of the key service listening at socket: for each program it checks that the service
// is who it should be, hands it the encrypted descriptor and takes back the memfd, refused
// unless sealed. The service's reason for a refusal becomes error's.
std::unique_ptr<plaintext_source> key_service_source(const std::string& socket);

} // namespace varnel_linuxcnc
