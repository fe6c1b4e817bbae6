// VarnelEncrypt for .NET (Framework, Core, 5+; Mono on Linux): the library's five exports as
// they are (NativeMethods), and a wrapper that throws (Varnel).
//
// What these declarations get right, and a hand-written DllImport tends to get wrong:
// - CallingConvention.Cdecl: the exports are __cdecl, also in the 32-bit DLL. The default,
//   Winapi (stdcall), loses 16 to 24 bytes of stack per call in a 32-bit process.
// - ExactSpelling: the names are plain ("decode_line"), with no A/W variant to look for.
// - byte[] for keys and buffers: strings at the interface are zero-terminated 8-bit bytes with
//   no character-set conversion. A string key would go through the ANSI code page, which turns
//   every character outside it into another byte, so a key is a zero-terminated byte[]
//   (Varnel.Key makes one). Paths are strings: the marshaller converts them to the ANSI code
//   page (UTF-8 on Linux), as the library's file open expects; a character that page lacks
//   throws instead of naming another file (BestFitMapping off, ThrowOnUnmappableChar on).
// - get_version returns one byte: only the low byte of the result register is set, so it is
//   declared byte. Declared int or plain bool (four bytes), it reads garbage above that byte.
// - Buffers come without a size: message 33 bytes, version text 24, line text 256, the window
//   buffer of decode_cnc_file length bytes. NativeMethods names these sizes.
// - A result of 0 from encode_cnc_file and decode_cnc_file is a failure only when a message came
//   with it; the library writes no message on success, so the buffer must start empty.
//
// Windows: VarnelEncrypt.dll of the host's bitness (x86 or x64, not AnyCPU with "prefer
// 32-bit" guessing) goes beside the .exe; get_version looks the DLL up by that name.
// Linux (Mono, .NET): "VarnelEncrypt" resolves to libVarnelEncrypt.so on the library path.
//
// The three cipher exports take turns on one lock inside the library: calls from several
// threads are safe and run one after another.

using System;
using System.Runtime.InteropServices;
using System.Text;

namespace VarnelEncrypt
{
    public static class NativeMethods
    {
        public const string Library = "VarnelEncrypt";

        public const int MessageSize = 33;
        public const int VersionTextSize = 24;
        public const int LineTextSize = 256;
        // decode_cnc_file serves any window; it reads the file 1024 bytes at a time.
        public const int ReadWindow = 1024;
        public const int MaxKeyLength = 56;

        // Ordinal 1. Returns the count of encrypted bytes written, or 0 / -1 / -4 with a message.
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Ansi,
                   ExactSpelling = true, BestFitMapping = false, ThrowOnUnmappableChar = true)]
        public static extern int encode_cnc_file(string inputPath, string outputPath, byte[] key,
                                                 byte[] message);

        // Ordinal 2. Returns the count of bytes placed in buffer (no terminator), or 0 with a
        // message, or -3 / -2 with a message; 0 with no message is an empty window.
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Ansi,
                   ExactSpelling = true, BestFitMapping = false, ThrowOnUnmappableChar = true)]
        public static extern int decode_cnc_file(byte[] buffer, string path, int offset,
                                                 int length, byte[] key, byte[] message);

        // Ordinal 3. A diagnostic dump to D:\writefile.txt; always returns 1.
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Ansi,
                   ExactSpelling = true, BestFitMapping = false, ThrowOnUnmappableChar = true)]
        public static extern int writefile(byte[] firstBuffer, uint firstLength,
                                           byte[] secondBuffer, uint secondLength);

        // Ordinal 4. 1 with the version text in versionText (24 bytes), 0 on failure.
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Ansi,
                   ExactSpelling = true, BestFitMapping = false, ThrowOnUnmappableChar = true)]
        public static extern byte get_version(byte[] versionText);

        // Ordinal 5. 1 with the zero-terminated text in text (256 bytes); -1 no key, -4 key too
        // long or length not 1 to 256; never a message. cipherBytes holds length rounded up to
        // a multiple of 8 bytes.
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Ansi,
                   ExactSpelling = true, BestFitMapping = false, ThrowOnUnmappableChar = true)]
        public static extern int decode_line(int length, byte[] cipherBytes, byte[] text,
                                             byte[] key);
    }

    // A failure the library reported: the export, its message (empty for decode_line, which
    // gives none) and its result code.
    public class VarnelException : Exception
    {
        public string Function { get; }
        public string LibraryMessage { get; }
        public int Code { get; }

        public VarnelException(string function, string libraryMessage, int code)
            : base(function + ": " + (libraryMessage.Length > 0 ? libraryMessage : "failed") +
                   " (result " + code + ")")
        {
            Function = function;
            LibraryMessage = libraryMessage;
            Code = code;
        }
    }

    public static class Varnel
    {
        // The library's bytes are Latin-1 here only to show them; nothing is converted on the
        // way in.
        private static readonly Encoding Latin1 = Encoding.GetEncoding(28591);

        // A key as the library takes it: its bytes and a terminating zero. A string key is taken
        // as UTF-8, the same bytes as the Python binding and varnelcrypt on Linux use.
        public static byte[] Key(string key) { return Key(Encoding.UTF8.GetBytes(key)); }

        public static byte[] Key(byte[] key)
        {
            if (Array.IndexOf(key, (byte)0) >= 0)
                throw new ArgumentException("a key may not hold a zero byte", "key");
            var terminated = new byte[key.Length + 1];
            Array.Copy(key, terminated, key.Length);
            return terminated;
        }

        // A zero character would end the path early and name another file.
        private static string CheckedPath(string path)
        {
            if (path.IndexOf('\0') >= 0)
                throw new ArgumentException("a path may not hold a zero character", "path");
            return path;
        }

        private static string Text(byte[] buffer)
        {
            int end = Array.IndexOf(buffer, (byte)0);
            return Latin1.GetString(buffer, 0, end < 0 ? buffer.Length : end);
        }

        // Encrypts inputPath into outputPath; returns the count of bytes written.
        public static int EncryptFile(string inputPath, string outputPath, byte[] key)
        {
            var message = new byte[NativeMethods.MessageSize];
            int result = NativeMethods.encode_cnc_file(CheckedPath(inputPath), CheckedPath(outputPath),
                                                       key, message);
            if (result < 0 || message[0] != 0)
                throw new VarnelException("encode_cnc_file", Text(message), result);
            return result;
        }

        // Up to length plaintext bytes from offset; fewer where the file ends (the zero padding
        // of the last block counts as plaintext).
        public static byte[] ReadWindow(string path, int offset, int length, byte[] key)
        {
            CheckedPath(path);
            // The file holds its size rounded up to whole blocks: a window beyond it needs no
            // room. A file that cannot be read is the library's to report.
            if (length > 0)
            {
                long size = 0;
                try { size = new System.IO.FileInfo(path).Length; }
                catch (Exception) { }
                long available = Math.Max(0, (size + 7) / 8 * 8 - Math.Max(offset, 0));
                length = (int)Math.Min(length, available);
            }
            var buffer = new byte[Math.Max(length, 0)];
            var message = new byte[NativeMethods.MessageSize];
            int result = NativeMethods.decode_cnc_file(buffer, path, offset, length, key, message);
            if (result < 0 || message[0] != 0)
                throw new VarnelException("decode_cnc_file", Text(message), result);
            Array.Resize(ref buffer, result);
            return buffer;
        }

        // Decrypts one encrypted line (whole 8-byte blocks) into its bytes up to the first zero.
        public static byte[] DecryptLine(byte[] cipherBytes, byte[] key)
        {
            if (cipherBytes.Length % 8 != 0)
                throw new ArgumentException("an encrypted line is whole 8-byte blocks",
                                            "cipherBytes");
            var text = new byte[NativeMethods.LineTextSize];
            int result = NativeMethods.decode_line(cipherBytes.Length, cipherBytes, text, key);
            if (result != 1)
                throw new VarnelException("decode_line", "", result);
            int end = Array.IndexOf(text, (byte)0);
            if (end < 0)
                end = text.Length;
            var line = new byte[end];
            Array.Copy(text, line, end);
            return line;
        }

        // The library's version, such as "1.0.0.5".
        public static string Version()
        {
            var text = new byte[NativeMethods.VersionTextSize];
            if (NativeMethods.get_version(text) == 0)
                throw new VarnelException("get_version", "the version could not be read", 0);
            return Text(text);
        }
    }
}
