// A .NET host using the release's C# file as a developer would: the raw declarations for the
// release hosts' work (the sample program encrypted under "fixture key 1" gives
// sample_program.enc, windows and a line decrypt to its bytes, every failure gives its code and
// message), then the wrapper class: its exceptions, its keys, an existing output kept on a
// failure. It leaves in keys/ an encryption of the sample under every key length, text and
// bytes, with each key in a file for varnelcrypt.
// Usage: mono csharp_host.exe EXPECTED_VERSION, in a folder holding the sample files.
using System;
using System.IO;
using System.Linq;
using System.Text;
using VarnelEncrypt;

static class CsharpHost
{
    static int failures;

    static void Check(bool passed, string what)
    {
        if (!passed)
        {
            Console.WriteLine("FAILED: " + what);
            failures++;
        }
    }

    static void Throws<T>(Action action, string what) where T : Exception
    {
        try
        {
            action();
            Check(false, what + ": no " + typeof(T).Name);
        }
        catch (T)
        {
        }
    }

    static string Text(byte[] buffer)
    {
        int end = Array.IndexOf(buffer, (byte)0);
        return Encoding.ASCII.GetString(buffer, 0, end < 0 ? buffer.Length : end);
    }

    static bool Same(byte[] a, int aStart, byte[] b, int bStart, int count)
    {
        return a.Skip(aStart).Take(count).SequenceEqual(b.Skip(bStart).Take(count));
    }

    static int Main(string[] arguments)
    {
        string expected = arguments[0];
        byte[] plain = File.ReadAllBytes("sample_program.nc");
        byte[] fixture = File.ReadAllBytes("sample_program.enc");
        byte[] key = Varnel.Key("fixture key 1");
        byte[] longKey = Varnel.Key(new string('k', 57));
        var message = new byte[NativeMethods.MessageSize];
        var window = new byte[1024];
        var text = new byte[NativeMethods.LineTextSize];
        var version = new byte[NativeMethods.VersionTextSize];

        Check(NativeMethods.get_version(version) == 1 && Text(version) == expected, "get_version");

        Check(NativeMethods.encode_cnc_file("sample_program.nc", "host_output.enc", key, message) ==
                  688 && message[0] == 0, "encode_cnc_file of the sample program");
        Check(File.ReadAllBytes("host_output.enc").SequenceEqual(fixture),
              "the encryption equals the known answer");

        Check(NativeMethods.decode_cnc_file(window, "sample_program.enc", 2, 26, key, message) == 26 &&
                  Same(window, 0, plain, 2, 26) && message[0] == 0,
              "decode_cnc_file of the first line");
        Check(NativeMethods.decode_cnc_file(window, "sample_program.enc", 683, 100, key, message) == 5 &&
                  Same(window, 0, plain, 683, 3) && window[3] == 0 && window[4] == 0,
              "decode_cnc_file at the end: the last bytes and the padding");
        Check(NativeMethods.decode_line(32, fixture, text, key) == 1 && Same(text, 0, plain, 0, 32) &&
                  text[32] == 0, "decode_line of the first four blocks");

        var failuresExpected = new[] {
            Tuple.Create("encode_cnc_file of a missing input", 0, "Could not open input file",
                         (Func<byte[], int>)(m => NativeMethods.encode_cnc_file(
                             "no such program.nc", "host_output2.enc", key, m))),
            Tuple.Create("encode_cnc_file with a 57-byte key", -4, "Key is longer than 56 characters",
                         (Func<byte[], int>)(m => NativeMethods.encode_cnc_file(
                             "sample_program.nc", "host_output2.enc", longKey, m))),
            Tuple.Create("decode_cnc_file without a key", 0, "No key defined",
                         (Func<byte[], int>)(m => NativeMethods.decode_cnc_file(
                             window, "sample_program.enc", 0, 8, new byte[1], m))),
            Tuple.Create("decode_cnc_file at a negative offset", -3, "File offset was negative",
                         (Func<byte[], int>)(m => NativeMethods.decode_cnc_file(
                             window, "sample_program.enc", -1, 8, key, m))),
            Tuple.Create("decode_cnc_file of a negative length", -2, "File length was negative",
                         (Func<byte[], int>)(m => NativeMethods.decode_cnc_file(
                             window, "sample_program.enc", 0, -1, key, m))),
        };
        foreach (var row in failuresExpected)
        {
            var fresh = new byte[NativeMethods.MessageSize];
            Check(row.Item4(fresh) == row.Item2 && Text(fresh) == row.Item3, row.Item1);
        }
        Check(NativeMethods.decode_line(8, fixture, text, new byte[1]) == -1,
              "decode_line without a key");
        Check(NativeMethods.decode_line(8, fixture, text, longKey) == -4,
              "decode_line with a 57-byte key");

        // The wrapper: the same answers, failures as exceptions; keys as text or bytes, without
        // a terminator.
        Check(Varnel.Version() == expected, "Varnel.Version");
        Check(Varnel.EncryptFile("sample_program.nc", "host_output3.enc", "fixture key 1") == 688 &&
                  File.ReadAllBytes("host_output3.enc").SequenceEqual(fixture), "Varnel.EncryptFile");
        Check(Varnel.ReadWindow("sample_program.enc", 0, int.MaxValue, "fixture key 1").SequenceEqual(
                  plain.Concat(new byte[2])), "Varnel.ReadWindow of the whole file");
        Check(Varnel.DecryptLine(fixture.Take(32).ToArray(), Encoding.ASCII.GetBytes("fixture key 1"))
                  .SequenceEqual(plain.Take(32)), "Varnel.DecryptLine");
        try
        {
            Varnel.ReadWindow("sample_program.enc", -1, 8, "fixture key 1");
            Check(false, "Varnel.ReadWindow at a negative offset throws");
        }
        catch (VarnelException error)
        {
            Check(error.Code == NativeMethods.OffsetNegative &&
                      error.LibraryMessage == "File offset was negative",
                  "VarnelException of a negative offset");
        }
        Throws<ArgumentException>(() => Varnel.EncryptFile("sample_program.nc\0.txt", "host_output4.enc",
                                                           "fixture key 1"),
                                  "a path holding a zero character");
        // The terminated form is the raw declarations': a zero byte in a key is refused, never
        // cut short.
        Throws<ArgumentException>(() => Varnel.EncryptFile("sample_program.nc", "host_output4.enc", key),
                                  "a key holding its terminator");
        Throws<ArgumentException>(() => Varnel.Key("fixture\0key"), "a text key holding a zero");
        Check(!File.Exists("host_output4.enc"), "a refused key writes nothing");

        // A failed encryption leaves an existing output as it was, and nothing beside it.
        byte[] own = Encoding.ASCII.GetBytes("the user's own program\n");
        var failing = new[] {
            Tuple.Create("no such program.nc", "fixture key 1", "Could not open input file"),
            Tuple.Create("sample_program.nc", new string('k', 57), "Key is longer than 56 characters"),
            Tuple.Create("sample_program.nc", "", "No key defined"),
        };
        foreach (var row in failing)
        {
            Directory.CreateDirectory("kept");
            File.WriteAllBytes("kept/part.enc", own);
            try
            {
                Varnel.EncryptFile(row.Item1, "kept/part.enc", row.Item2);
                Check(false, "EncryptFile throws: " + row.Item3);
            }
            catch (VarnelException error)
            {
                Check(error.LibraryMessage == row.Item3, "EncryptFile's message: " + error.Message);
            }
            Check(File.ReadAllBytes("kept/part.enc").SequenceEqual(own),
                  "an existing output kept after: " + row.Item3);
            Check(Directory.GetFiles("kept").Length == 1, "nothing left beside the output after: " +
                                                              row.Item3);
        }
        try
        {
            Varnel.EncryptFile("kept/part.enc", "kept/../kept/part.enc", "fixture key 1");
            Check(false, "EncryptFile of a file into itself throws");
        }
        catch (VarnelException error)
        {
            Check(error.LibraryMessage == "Could not open output file" &&
                      File.ReadAllBytes("kept/part.enc").SequenceEqual(own),
                  "EncryptFile of a file into itself leaves it alone");
        }
        Check(Varnel.EncryptFile("sample_program.nc", "kept/part.enc", "fixture key 1") == 688 &&
                  File.ReadAllBytes("kept/part.enc").SequenceEqual(fixture) &&
                  Directory.GetFiles("kept").Length == 1, "EncryptFile replaces an existing output");

        // Every key length, as text (UTF-8, with two-byte letters) and as bytes: the tool then
        // encrypts under each key file, and run.sh compares the two encryptions.
        Directory.CreateDirectory("keys");
        var latin1 = Encoding.GetEncoding(28591);
        for (int length = 1; length <= NativeMethods.MaxKeyLength; length++)
        {
            string letters = string.Concat(Enumerable.Repeat("\u00fc", length / 2)) +
                             (length % 2 == 1 ? "k" : "");
            byte[] bytes = Enumerable.Range(0, length)
                               .Select(i => (byte)(0x20 + (length * 31 + i * 57) % 0xe0))
                               .ToArray();
            Check(Encoding.UTF8.GetByteCount(letters) == length, "a text key of " + length + " bytes");
            File.WriteAllBytes("keys/text-" + length + ".key", Encoding.UTF8.GetBytes(letters));
            // For the tool: the same bytes as Latin-1 text (--key-encoding iso-8859-1).
            File.WriteAllBytes("keys/bytes-" + length + ".key", Encoding.UTF8.GetBytes(latin1.GetString(bytes)));
            Varnel.EncryptFile("sample_program.nc", "keys/text-" + length + ".enc", letters);
            Varnel.EncryptFile("sample_program.nc", "keys/bytes-" + length + ".enc", bytes);
        }
        Throws<VarnelException>(() => Varnel.EncryptFile("sample_program.nc", "keys/long.enc",
                                                         new byte[NativeMethods.MaxKeyLength + 1]
                                                             .Select(b => (byte)'k').ToArray()),
                                "a key one byte too long");

        Console.WriteLine(failures == 0 ? "release host: all checks passed" : "release host: checks failed");
        return failures == 0 ? 0 : 1;
    }
}
