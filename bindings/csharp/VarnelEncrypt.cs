// VarnelEncrypt for .NET (Framework, Core, 5+; Mono on Linux): the library's five exports as
// they are (NativeMethods), and a wrapper that throws (Varnel).
//
// What these declarations get right, and a hand-written DllImport tends to get wrong:
// - CallingConvention.Cdecl: the exports are __cdecl, also in the 32-bit DLL. The default,
//   Winapi (stdcall), loses 16 to 24 bytes of stack per call in a 32-bit process.
// - ExactSpelling: the names are plain ("decode_line"), with no A/W variant to look for.
// - Keys: a key given as text is UTF-8, as in every binding and in varnelcrypt; a key given as
//   bytes (byte[], for keys that hosts keep in a code page) is taken as it is. The library reads
//   a key up to its first zero byte, so a key reaches it with exactly one terminating zero and a
//   key holding a zero byte is refused: the Varnel methods take the key itself (string or
//   byte[], no terminator) and add it; the raw NativeMethods take the terminated bytes that
//   Varnel.Key makes. A byte[] passed there without its terminator is read past its end, and
//   the file is then encrypted under another key.
// - Paths are strings: the marshaller converts them to the ANSI code page (UTF-8 on Linux), as
//   the library's file open expects; a character that page lacks throws instead of naming
//   another file (BestFitMapping off, ThrowOnUnmappableChar on).
// - get_version returns one byte: only the low byte of the result register is set, so it is
//   declared byte. Declared int or plain bool (four bytes), it reads garbage above that byte.
// - Buffers come without a size: message 33 bytes, version text 24, line text 256, the window
//   buffer of decode_cnc_file length bytes. NativeMethods names these sizes, the key limit and
//   the result codes, as the header does.
// - A result of 0 from encode_cnc_file and decode_cnc_file is a failure only when a message came
//   with it; the library writes no message on success, so the buffer must start empty.
// - encode_cnc_file opens (and so empties) its output before it checks the key or reads the
//   input: a failure can leave an existing output empty. Varnel.EncryptFile writes beside the
//   output and renames, so that a failure leaves an existing output as it was.
//
// Windows: VarnelEncrypt.dll of the host's bitness (x86 or x64, not AnyCPU with "prefer
// 32-bit" guessing) goes beside the .exe; get_version reads the version of the file the
// system's search finds under the name VarnelEncrypt.dll, so a renamed DLL reports failure.
// Linux (Mono, .NET): "VarnelEncrypt" resolves to libVarnelEncrypt.so on the library path.
//
// Every export may be called from any thread; calls on different threads run side by side.

using System;
using System.IO;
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
        // In bytes, the terminator not counted.
        public const int MaxKeyLength = 56;

        // The results. Failed from a file export is a failure only when a message came with it.
        public const int Ok = 1;
        public const int Failed = 0;
        public const int NoKey = -1;
        public const int LengthNegative = -2;
        public const int OffsetNegative = -3;
        public const int KeyTooLong = -4;
        // decode_line: a length not 1 to LineTextSize, or a text with no end.
        public const int BadLine = -4;

        // Every key here is the key's bytes with one terminating zero, as Varnel.Key makes it.

        // Ordinal 1. Returns the count of encrypted bytes written, or 0 / -1 / -4 with a message.
        // It opens (and empties) outputPath before its other checks: Varnel.EncryptFile does not.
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
            : this(function, libraryMessage, code, null)
        {
        }

        public VarnelException(string function, string libraryMessage, int code,
                               Exception inner)
            : base(function + ": " + (libraryMessage.Length > 0 ? libraryMessage : "failed") +
                   " (result " + code + ")", inner)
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

        // A key as NativeMethods take it: its UTF-8 bytes and one terminating zero.
        public static byte[] Key(string key)
        {
            if (key == null)
                throw new ArgumentNullException("key");
            return Key(Encoding.UTF8.GetBytes(key));
        }

        // A key as NativeMethods take it: these bytes and one terminating zero.
        public static byte[] Key(byte[] key)
        {
            if (key == null)
                throw new ArgumentNullException("key");
            // The library would stop at it and use a shorter key than the caller's.
            if (Array.IndexOf(key, (byte)0) >= 0)
                throw new ArgumentException("a key may not hold a zero byte (the Varnel methods " +
                                            "take the key itself, without a terminator)", "key");
            var terminated = new byte[key.Length + 1];
            Array.Copy(key, terminated, key.Length);
            return terminated;
        }

        // A zero character would end the path early and name another file.
        private static string CheckedPath(string path)
        {
            if (path == null)
                throw new ArgumentNullException("path");
            if (path.IndexOf('\0') >= 0)
                throw new ArgumentException("a path may not hold a zero character", "path");
            return path;
        }

        private static string Text(byte[] buffer)
        {
            int end = Array.IndexOf(buffer, (byte)0);
            return Latin1.GetString(buffer, 0, end < 0 ? buffer.Length : end);
        }

        private static bool SamePath(string a, string b)
        {
            bool windows = Path.DirectorySeparatorChar == '\\';
            return string.Equals(Path.GetFullPath(a), Path.GetFullPath(b),
                                 windows ? StringComparison.OrdinalIgnoreCase : StringComparison.Ordinal);
        }

        private static int Encode(string inputPath, string outputPath, byte[] terminatedKey)
        {
            var message = new byte[NativeMethods.MessageSize];
            int result = NativeMethods.encode_cnc_file(inputPath, outputPath, terminatedKey, message);
            if (result < 0 || message[0] != 0)
                throw new VarnelException("encode_cnc_file", Text(message), result);
            return result;
        }

        // Encrypts inputPath into outputPath; returns the count of bytes written. The key is
        // text (UTF-8) or bytes. The encryption is written beside outputPath under a new name
        // and renamed over it only once complete: a failure leaves an existing output as it was.
        public static int EncryptFile(string inputPath, string outputPath, string key)
        {
            return EncryptFileWith(inputPath, outputPath, Key(key));
        }

        public static int EncryptFile(string inputPath, string outputPath, byte[] key)
        {
            return EncryptFileWith(inputPath, outputPath, Key(key));
        }

        private static int EncryptFileWith(string inputPath, string outputPath,
                                           byte[] terminatedKey)
        {
            CheckedPath(inputPath);
            CheckedPath(outputPath);
            // The library refuses this pair before it opens either file for writing.
            if (SamePath(inputPath, outputPath))
                return Encode(inputPath, outputPath, terminatedKey);
            string target = Path.GetFullPath(outputPath);
            string temporary = target + "." + Guid.NewGuid().ToString("N").Substring(0, 12) + ".tmp";
            FileStream hold;
            try
            {
                // A new file, never one someone else put there; held without delete sharing
                // while the library writes it, so that no one can move it or put another in its
                // place.
                hold = new FileStream(temporary, FileMode.CreateNew, FileAccess.Write,
                                      FileShare.ReadWrite);
            }
            catch (Exception error)
            {
                if (File.Exists(target) || Directory.Exists(target))
                    throw new VarnelException("encode_cnc_file", "Could not open output file", 0,
                                              error);
                // Nothing to keep: the library says which file it could not open.
                return Encode(inputPath, outputPath, terminatedKey);
            }
            bool renamed = false;
            try
            {
                int result;
                using (hold)
                    result = Encode(inputPath, temporary, terminatedKey);
                if (File.Exists(target))
                    File.Replace(temporary, target, null);
                else
                    File.Move(temporary, target);
                renamed = true;
                return result;
            }
            finally
            {
                if (!renamed)
                    File.Delete(temporary);
            }
        }

        // Up to length plaintext bytes from offset; fewer where the file ends (the zero padding
        // of the last block counts as plaintext). The key is text (UTF-8) or bytes.
        public static byte[] ReadWindow(string path, int offset, int length, string key)
        {
            return ReadWindowWith(path, offset, length, Key(key));
        }

        public static byte[] ReadWindow(string path, int offset, int length, byte[] key)
        {
            return ReadWindowWith(path, offset, length, Key(key));
        }

        private static byte[] ReadWindowWith(string path, int offset, int length,
                                             byte[] terminatedKey)
        {
            CheckedPath(path);
            // The file holds its size rounded up to whole blocks: a window beyond it needs no
            // room. A file that cannot be read is the library's to report.
            if (length > 0)
            {
                long size = 0;
                try { size = new FileInfo(path).Length; }
                catch (Exception) { }
                long available = Math.Max(0, (size + 7) / 8 * 8 - Math.Max(offset, 0));
                length = (int)Math.Min(length, available);
            }
            var buffer = new byte[Math.Max(length, 0)];
            var message = new byte[NativeMethods.MessageSize];
            int result = NativeMethods.decode_cnc_file(buffer, path, offset, length, terminatedKey,
                                                       message);
            if (result < 0 || message[0] != 0)
                throw new VarnelException("decode_cnc_file", Text(message), result);
            Array.Resize(ref buffer, result);
            return buffer;
        }

        // Decrypts one encrypted line (whole 8-byte blocks) into its bytes up to the first zero.
        // The key is text (UTF-8) or bytes.
        public static byte[] DecryptLine(byte[] cipherBytes, string key)
        {
            return DecryptLineWith(cipherBytes, Key(key));
        }

        public static byte[] DecryptLine(byte[] cipherBytes, byte[] key)
        {
            return DecryptLineWith(cipherBytes, Key(key));
        }

        private static byte[] DecryptLineWith(byte[] cipherBytes, byte[] terminatedKey)
        {
            if (cipherBytes.Length % 8 != 0)
                throw new ArgumentException("an encrypted line is whole 8-byte blocks",
                                            "cipherBytes");
            var text = new byte[NativeMethods.LineTextSize];
            int result = NativeMethods.decode_line(cipherBytes.Length, cipherBytes, text,
                                                   terminatedKey);
            if (result != NativeMethods.Ok)
                throw new VarnelException("decode_line", "", result);
            int end = Array.IndexOf(text, (byte)0);
            if (end < 0)
                end = text.Length;
            var line = new byte[end];
            Array.Copy(text, line, end);
            return line;
        }

        // The library's version, such as "1.0.0.5": the file version of the file the system
        // finds under the name VarnelEncrypt.dll on Windows.
        public static string Version()
        {
            var text = new byte[NativeMethods.VersionTextSize];
            if (NativeMethods.get_version(text) == NativeMethods.Failed)
                throw new VarnelException("get_version", "the version could not be read", 0);
            return Text(text);
        }
    }
}
