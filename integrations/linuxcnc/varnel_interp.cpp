// SPDX-License-Identifier: GPL-2.0-or-later
// The interpreter plugin: LinuxCNC's own interpreter, with encrypted programs (a name ending
// in .enc) and encrypted subroutines (name.ngc.enc) decrypted into sealed memfds. Named in
// [TASK]INTERPRETER, it is loaded by the task and by AXIS's preview alike.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <dlfcn.h>
#include <sys/prctl.h>

#include <interp_base.hh>
#include <interp_return.hh>

#include "program_store.h"

namespace varnel_linuxcnc {

namespace {

// At load, before any key or plaintext is in memory: /proc/PID (fd, mem, environ) becomes
// root's, so neither other users nor the operator's own uid can read the memfds or the key
// through it, and no core dump is written.
[[maybe_unused]] const bool not_dumpable = prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;

InterpBase* make_stock_interpreter()
{
    // By the library's handle: where the interpreter's library is not in the global scope (in
    // AXIS, which loads it with its Python module), a plain call would reach this plugin's own.
    void* stock = dlopen("librs274.so.0", RTLD_NOW | RTLD_NOLOAD);
    if (stock == nullptr) {
        stock = dlopen("librs274.so.0", RTLD_NOW);
    }
    if (stock == nullptr) {
        std::fprintf(stderr, "varnel_interp: %s\n", dlerror());
        return nullptr;
    }
    using maker = InterpBase* (*)();
    const auto make = reinterpret_cast<maker>(dlsym(stock, "makeInterp"));
    return make != nullptr ? make() : nullptr;
}

char* copy_out(const std::string& text, char* buffer, size_t size)
{
    if (size > 0) {
        std::snprintf(buffer, size, "%s", text.c_str());
    }
    return buffer;
}

class varnel_interp final : public InterpBase {
public:
    explicit varnel_interp(InterpBase* stock) : stock_(stock) {}

    char* error_text(int code, char* buffer, size_t size) override
    {
        if (code == INTERP_ERROR && !own_error_.empty()) {
            return copy_out(own_error_, buffer, size);
        }
        return stock_->error_text(code, buffer, size);
    }
    // The task publishes this as its status' command, which other programs read: for an
    // encrypted program it names the line, never its text.
    char* line_text(char* buffer, size_t size) override
    {
        stock_->file_name(buffer, size);
        if (program_store::instance().original_name(buffer) != buffer) {
            return copy_out("(protected line " + std::to_string(stock_->sequence_number()) + ")",
                            buffer, size);
        }
        return stock_->line_text(buffer, size);
    }
    // The task shows this name: the encrypted file's, not the memfd's.
    char* file_name(char* buffer, size_t size) override
    {
        stock_->file_name(buffer, size);
        return copy_out(program_store::instance().original_name(buffer), buffer, size);
    }
    char* stack_name(int index, char* buffer, size_t size) override
    {
        return stock_->stack_name(index, buffer, size);
    }
    size_t line_length() override { return stock_->line_length(); }
    int sequence_number() override { return stock_->sequence_number(); }
    int ini_load(const char* ini) override { return passed(stock_->ini_load(ini)); }
    int init() override
    {
        program_store& store = program_store::instance();
        const char* ini = std::getenv("INI_FILE_NAME");
        store.configure(ini);
        store.refresh_subroutines();
        // The stock interpreter reads its INI file here, by this variable: for as long as it
        // does, the variable names the copy that puts the link folder on SUBROUTINE_PATH.
        const std::string own = store.interpreter_ini();
        const std::string saved = ini != nullptr ? ini : "";
        if (!own.empty()) {
            setenv("INI_FILE_NAME", own.c_str(), 1);
        }
        const int result = stock_->init();
        if (!own.empty()) {
            setenv("INI_FILE_NAME", saved.c_str(), 1);
        }
        return passed(result);
    }
    int execute() override { return passed(stock_->execute()); }
    int execute(const char* line) override
    {
        refresh_for(line);
        return passed(stock_->execute(line));
    }
    int execute(const char* line, int line_number) override
    {
        refresh_for(line);
        return passed(stock_->execute(line, line_number));
    }
    int synch() override { return passed(stock_->synch()); }
    int exit() override { return passed(stock_->exit()); }
    int open(const char* filename) override
    {
        own_error_.clear();
        program_store& store = program_store::instance();
        store.refresh_subroutines();
        if (filename == nullptr || !is_encrypted_name(filename)) {
            return passed(stock_->open(filename));
        }
        std::string name;
        std::string error;
        if (!store.open_program(filename, name, error)) {
            std::fprintf(stderr, "varnel_interp: %s\n", error.c_str());
            if (name.empty()) {
                stock_->close();
                own_error_ = error;
                return INTERP_ERROR;
            }
        }
        return passed(stock_->open(name.c_str()));
    }
    int read() override { return passed(stock_->read()); }
    int read(const char* line) override
    {
        refresh_for(line);
        return passed(stock_->read(line));
    }
    int close() override { return passed(stock_->close()); }
    int reset() override { return passed(stock_->reset()); }
    int line() override { return stock_->line(); }
    int call_level() override { return stock_->call_level(); }
    char* command(char* buffer, size_t size) override { return line_text(buffer, size); }
    char* file(char* buffer, size_t size) override { return file_name(buffer, size); }
    int on_abort(int reason, const char* message) override
    {
        return passed(stock_->on_abort(reason, message));
    }
    void active_g_codes(int codes[ACTIVE_G_CODES]) override { stock_->active_g_codes(codes); }
    void active_m_codes(int codes[ACTIVE_M_CODES]) override { stock_->active_m_codes(codes); }
    void active_settings(double settings[ACTIVE_SETTINGS]) override
    {
        stock_->active_settings(settings);
    }
    int active_modes(int g_codes[ACTIVE_G_CODES], int m_codes[ACTIVE_M_CODES],
                     double settings[ACTIVE_SETTINGS], StateTag const& tag) override
    {
        return stock_->active_modes(g_codes, m_codes, settings, tag);
    }
    int restore_from_tag(StateTag const& tag) override
    {
        return passed(stock_->restore_from_tag(tag));
    }
    void print_state_tag(StateTag const& tag) override { stock_->print_state_tag(tag); }
    void set_loglevel(int level) override { stock_->set_loglevel(level); }
    void set_loop_on_main_m99(bool state) override { stock_->set_loop_on_main_m99(state); }

private:
    // An error of the stock interpreter's replaces ours as the one error_text tells.
    int passed(int result)
    {
        if (result > INTERP_MIN_ERROR) {
            own_error_.clear();
        }
        return result;
    }

    // An MDI line may call a subroutine encrypted since the program was opened.
    static void refresh_for(const char* line)
    {
        if (line == nullptr) {
            return;
        }
        for (const char* at = line; *at != '\0'; ++at) {
            if ((at[0] | 0x20) == 'c' && (at[1] | 0x20) == 'a' && (at[2] | 0x20) == 'l' &&
                (at[3] | 0x20) == 'l') {
                program_store::instance().refresh_subroutines();
                return;
            }
        }
    }

    std::unique_ptr<InterpBase> stock_;
    std::string own_error_;
};

} // namespace

} // namespace varnel_linuxcnc

extern "C" __attribute__((visibility("default"))) InterpBase* makeInterp()
{
    InterpBase* stock = varnel_linuxcnc::make_stock_interpreter();
    return stock != nullptr ? new varnel_linuxcnc::varnel_interp(stock) : nullptr;
}

// For varnel_axis.py, which shows "(protected line N)" in place of each line: the count of
// lines of the program at path, decrypted as the interpreter would; or -1 and the reason in
// message (size bytes at most, terminated).
extern "C" __attribute__((visibility("default"))) long
varnel_program_lines(const char* path, char* message, size_t size)
{
    auto& store = varnel_linuxcnc::program_store::instance();
    store.configure(std::getenv("INI_FILE_NAME"));
    std::string error;
    const long lines = store.line_count(path != nullptr ? path : "", error);
    if (lines < 0 && message != nullptr && size > 0) {
        std::snprintf(message, size, "%s", error.c_str());
    }
    return lines;
}
