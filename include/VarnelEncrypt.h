/*
 * VarnelEncrypt: Blowfish encryption of CNC programs.
 *
 * Conventions for every export:
 *
 *   - Plain C functions with undecorated names and the C calling convention (__cdecl on 32-bit
 *     Windows, stated below so that a host compiled with another default still calls correctly).
 *     On Windows they are also reachable by ordinal: 1 encode_cnc_file, 2 decode_cnc_file,
 *     3 writefile, 4 get_version, 5 decode_line. Ordinals never change.
 *   - Strings are zero-terminated 8-bit byte strings; lengths are byte counts; no character set
 *     conversion takes place. Buffers carry no size argument: each export states the room the
 *     caller guarantees.
 *   - A key is a zero-terminated string of 1 to 56 bytes (bytes, not characters; any byte value
 *     but zero). Nothing the library writes records or checks the key: decrypting with a wrong
 *     key gives meaningless bytes, not an error.
 *   - Nothing is allocated for the caller, nothing is thrown, nothing is logged or configured.
 *   - Message buffer: encode_cnc_file and decode_cnc_file take one as their last argument. It
 *     must hold at least 33 bytes. On a failure that carries a message, the message and its
 *     terminating zero are copied into it and the bytes after the terminator are left as they
 *     were; otherwise it is left untouched. A result of 0 is a failure only when a message came
 *     with it, so a caller that wants to tell them apart empties the buffer before the call.
 *   - Key setup: a cipher call that gets past its argument checks turns the key into Blowfish
 *     tables, which costs about 20 us, against 0.1 us to decrypt a line. The library keeps the
 *     tables of the last 4 keys used, with the keys they come from, for every thread: about
 *     4.2 KiB a key, allocated when the key first comes in (beside 32 KiB of per-processor and
 *     per-thread counters and one spare key's tables, allocated when the library is loaded).
 *     A call with one of those keys (same bytes, same length) skips the setup, so a host
 *     decrypting line by line for up to 4 machines, each with its own key, pays it only when a
 *     fifth key comes in; the key it replaces is the one least recently used (exactly so among
 *     the calls of one thread; across threads, near enough). The caller's key is compared with
 *     every held key in full, so the time of a call does not tell where a held key differs.
 *     Results never depend on it. The trade-off: the keys and their tables stay in the host's
 *     memory after the calls that used them, up to four of them, until they are replaced (and
 *     any call still using a replaced key has ended) or the library is unloaded, when they are
 *     overwritten; a memory dump of the host taken meanwhile (a crash dump, a swap file) can
 *     hold them. A host that must not keep a key after use unloads the library.
 *     On a 64-bit x86 CPU with AVX-512 VBMI the library also keeps each held key's tables byte
 *     by byte for its vector code, filled by the first call with that key that handles 256
 *     bytes or more and overwritten with the tables: 8.6 KiB a key in all.
 *   - Threads: any export may be called from any thread, and calls on different threads run
 *     side by side. The cipher exports share the held keys' tables without a lock; a call that
 *     brings a key not held waits only, briefly, for the calls that are looking at the held
 *     tables at that moment (a line or a window being decrypted). No call holds anything that
 *     another thread's call waits for while it opens, reads or writes a file (a FIFO with no
 *     writer, a share that stops answering). encode_cnc_file takes 32 KiB of memory for the
 *     call. When no memory is left, the calls that need some take turns on the library's own
 *     spare instead (an encode_cnc_file call for the whole of its work), and still succeed.
 *     get_version and writefile share no state.
 *   - Stack: every export runs on a thread with a 16 KiB stack. The library's own frames take
 *     at most 2 KiB of it (decode_cnc_file, with its 1 KiB read window, setting up a key); the
 *     rest of what a call needs goes to the C library and the system.
 *
 * Encrypted data (files and lines alike): the plaintext zero-padded to a multiple of 8 bytes,
 * encrypted as independent 8-byte blocks (Blowfish, ECB mode), with no header or trailer. Each
 * block's two 4-byte halves are little-endian: plaintext bytes 01 02 03 04 05 06 07 08 enter
 * the cipher as the words 0x04030201 and 0x08070605.
 */
#ifndef VARNEL_ENCRYPT_H
#define VARNEL_ENCRYPT_H

#include <stdint.h>

#if defined(_WIN32)
#define VARNEL_CALL __cdecl
#if defined(VARNEL_BUILDING_LIBRARY)
#define VARNEL_API __declspec(dllexport)
#else
#define VARNEL_API __declspec(dllimport)
#endif
#else
#define VARNEL_CALL
#define VARNEL_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Size of the message buffer the caller passes to the file exports. */
#define VARNEL_MESSAGE_SIZE 33

/* The longest key in bytes (not characters), its terminator not counted. */
#define VARNEL_MAX_KEY_LENGTH 56

/* Room decode_line's text needs; also the most encrypted bytes it decrypts in one call. */
#define VARNEL_LINE_TEXT_SIZE 256

/* Results, as each export below lists them. Success is a byte count from the file exports and
   VARNEL_OK from the others; VARNEL_FAILED from a file export is a failure only when a message
   came with it (otherwise a count of 0). */
#define VARNEL_OK 1
#define VARNEL_FAILED 0
#define VARNEL_NO_KEY (-1)
#define VARNEL_LENGTH_NEGATIVE (-2)
#define VARNEL_OFFSET_NEGATIVE (-3)
#define VARNEL_KEY_TOO_LONG (-4)
/* decode_line's -4 for a length not 1 to VARNEL_LINE_TEXT_SIZE or a text with no end. */
#define VARNEL_BAD_LINE (-4)

/* The largest window of decode_cnc_file served in one read of the file; larger windows are
   served too, in several reads. */
#define VARNEL_READ_WINDOW 1024

/* Room get_version needs: "65535.65535.65535.65535" and its terminator. */
#define VARNEL_VERSION_TEXT_SIZE 24

/*
 * Encrypts the file at input_path into output_path (created, or truncated and rewritten).
 *
 * Returns the number of encrypted bytes written, the input size rounded up to a multiple of 8
 * (0 for an empty input, with message untouched). Failures, checked in this order:
 *
 *    0  "Could not open input file"    input_path cannot be opened for reading. The output
 *                                      file is still created or emptied if it can be opened.
 *    0  "Could not open output file"   output_path cannot be opened for writing, or names the
 *                                      same file as input_path (then neither file is touched).
 *   -1  "No key defined"               key is null or empty; the output file is left empty.
 *   -4  "Key is longer than 56 characters"   likewise.
 *    0  "Input file is too large"      the encrypted size would pass 2147483647 bytes.
 *    0  "Could not read input file"    reading failed (an input path naming a directory
 *                                      gives this or "Could not open input file").
 *    0  "Could not write output file"  a write or the final close failed (a full disk); the
 *                                      output then holds only part of the encryption.
 *
 * Both files are closed before the call returns, on every path.
 */
VARNEL_API int32_t VARNEL_CALL encode_cnc_file(const char* input_path, const char* output_path,
                                               const char* key, char* message);

/*
 * Decrypts length plaintext bytes starting at plaintext byte offset of the encrypted file at
 * path into buffer, reading only the blocks that cover them. No terminator is added; bytes of
 * buffer past the returned count are left as they were. buffer holds at least length bytes.
 *
 * Returns the number of bytes placed in buffer: length, or fewer where the file ends first
 * (the zero padding of the last block counts as plaintext; a window at or past the end gives
 * 0 with no message). message is untouched on success. Failures, checked in this order:
 *
 *    0  "No key defined"               key is null or empty.
 *    0  "Key is longer than 56 characters"
 *   -3  "File offset was negative"
 *   -2  "File length was negative"
 *    0  "Could not open input file"    the file cannot be opened for reading.
 *    0  (no message)                   the file cannot be positioned at the window.
 *    0  "Could not read input file"    reading failed (a path naming a directory gives this or
 *                                      "Could not open input file"). buffer is untouched if the
 *                                      window fits one read; a wider one may be partly written.
 *
 * Any window size is served: a window with (offset mod 8) + length above VARNEL_READ_WINDOW
 * is read in several steps with the same result. Offsets are signed 32-bit, so plaintext past
 * byte 2147483647 cannot be reached. Each call reads the file as it is at that moment: after it
 * was truncated, fewer bytes come back. A file whose size is not a multiple of 8 was not
 * written by this library; the bytes of its incomplete last block count, decrypted as if the
 * block were filled up with zero bytes.
 */
VARNEL_API int32_t VARNEL_CALL decode_cnc_file(char* buffer, const char* path, int32_t offset,
                                               int32_t length, const char* key, char* message);

/*
 * Diagnostic dump, for a host developer to see what the host passes in. Writes, in text mode
 * (each line feed written as carriage return and line feed, every other byte unchanged), to
 * "D:\writefile.txt" on Windows and to "writefile.txt" in the current directory elsewhere,
 * replacing what a file of the caller's there held, in this order:
 *
 *   1. first_length bytes of first_buffer;
 *   2. first_length bytes of first_buffer again, after the marker "ok2" and its zero byte
 *      went into the first 4 bytes of second_buffer (where the buffers overlap, this copy
 *      shows the marker);
 *   3. second_length bytes of second_buffer, the marker included as far as second_length
 *      reaches.
 *
 * The marker is set whatever second_length is, so second_buffer holds at least 4 bytes; each
 * buffer holds at least its count. A null buffer counts as empty (a null second_buffer gets no
 * marker).
 *
 * The file is created when there is none: on Windows with the permissions its folder gives new
 * files, elsewhere readable and writable by its owner only, whatever the umask. An existing file
 * keeps its permissions, and is emptied and written only when it is a regular file with one name,
 * owned by the caller (the calling thread's user, or on Windows also the owner it gives new files,
 * such as the Administrators group for an elevated administrator; on a volume that keeps no owners,
 * such as FAT, any file). Whatever else is there gets nothing and is left as it is, and the call
 * does not wait for it: a symbolic link or other reparse point (not followed to what it names), a
 * second name (hard link) of a file, a FIFO, a device, a directory, a file of another user's.
 * Nothing is written either when the file cannot be created (no drive D, no right to write). The
 * marker is set in every case, and the result is 1, always. Calls that overlap one another leave
 * the file's contents undefined.
 */
VARNEL_API int32_t VARNEL_CALL writefile(const char* first_buffer, uint32_t first_length,
                                         char* second_buffer, uint32_t second_length);

/*
 * Writes the library file's version, four decimal numbers joined by dots such as "1.0.0.5",
 * with its terminator into version_text, which holds at least VARNEL_VERSION_TEXT_SIZE bytes.
 *
 * On Windows the version is the fixed file version (the resource's fixed part, not its string
 * table) of the file the system finds under the bare name "VarnelEncrypt.dll" by its library
 * search order: the host's folder, the system folders, the current directory, then the folders
 * of PATH (Wine looks in the current directory before the system folders). That need not be
 * the module the call came from: a copy of this library loaded under another name reports
 * whichever "VarnelEncrypt.dll" the search finds, or fails. This library's own file reports
 * 1.0.0.5. Elsewhere it is this library's own version, 1.0.0.5 as well.
 *
 * Returns 1 on success and 0 on failure (a null version_text, no such file, no version
 * information, an unreadable one, or no memory for it), with version_text untouched. Only the
 * low byte of the result is set: a host that declares a wider return type looks at that byte
 * alone.
 */
VARNEL_API unsigned char VARNEL_CALL get_version(char* version_text);

/*
 * Decrypts one encrypted line held in memory: the whole blocks covering length bytes of
 * cipher_bytes (round_up_to_block(length) bytes, all read) are decrypted, and text receives the
 * decrypted bytes up to and including the first zero byte. The zero padding of the last block
 * ends the text. cipher_bytes and text may be the same buffer. text holds at least 256 bytes.
 *
 * Returns 1 on success. Failures, with no message and text untouched, checked in this order:
 *
 *   -1  key null or empty.
 *   -4  key longer than 56 bytes.
 *   -4  length 0, negative or above 256.
 *   -4  the 256 decrypted bytes hold no zero byte, so the text would have no end.
 */
VARNEL_API int32_t VARNEL_CALL decode_line(int32_t length, const char* cipher_bytes, char* text,
                                           const char* key);

/*
 * The exports' types, for hosts that bind them at run time with GetProcAddress (by name or by
 * ordinal) or dlsym, e.g.
 *   varnel_decode_line_fn decode = (varnel_decode_line_fn)GetProcAddress(dll, MAKEINTRESOURCEA(5));
 */
typedef int32_t(VARNEL_CALL* varnel_encode_cnc_file_fn)(const char* input_path,
                                                        const char* output_path, const char* key,
                                                        char* message);
typedef int32_t(VARNEL_CALL* varnel_decode_cnc_file_fn)(char* buffer, const char* path,
                                                        int32_t offset, int32_t length,
                                                        const char* key, char* message);
typedef int32_t(VARNEL_CALL* varnel_writefile_fn)(const char* first_buffer, uint32_t first_length,
                                                  char* second_buffer, uint32_t second_length);
typedef unsigned char(VARNEL_CALL* varnel_get_version_fn)(char* version_text);
typedef int32_t(VARNEL_CALL* varnel_decode_line_fn)(int32_t length, const char* cipher_bytes,
                                                    char* text, const char* key);

#ifdef __cplusplus
}
#endif

#endif /* VARNEL_ENCRYPT_H */
