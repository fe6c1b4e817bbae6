/*
 * The work every C host of the release tests does, and its known answers: the sample program
 * encrypted under "fixture key 1" must give tests/data/sample_program.enc, windows and a line
 * decrypt to its bytes, and every failure gives its code and message. Uses no C library: the
 * including host defines say() and read_whole() for its platform first.
 */
static const char key[] = "fixture key 1";
static const char long_key[] = "123456789012345678901234567890123456789012345678901234567";
static int failures;

static int same_bytes(const char* a, const char* b, long count)
{
    long i;
    for (i = 0; i < count; ++i) {
        if (a[i] != b[i]) {
            return 0;
        }
    }
    return 1;
}

static int same_text(const char* a, const char* b)
{
    while (*a != '\0' && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

static void check(int passed, const char* what)
{
    if (!passed) {
        say("FAILED: ");
        say(what);
        say("\n");
        ++failures;
    }
}

static char plain[1024], fixture[1024], written_file[1024], window[1024];
static char text[VARNEL_LINE_TEXT_SIZE], message[VARNEL_MESSAGE_SIZE],
    version[VARNEL_VERSION_TEXT_SIZE];

static void empty_message(void)
{
    unsigned i;
    for (i = 0; i < sizeof message; ++i) {
        message[i] = '\0';
    }
}

/* Returns the number of failed checks, each reported through say(). */
static int run_checks(void)
{
    const long plain_size = read_whole("sample_program.nc", plain, sizeof plain);
    const long fixture_size = read_whole("sample_program.enc", fixture, sizeof fixture);

    check(plain_size == 686 && fixture_size == 688, "the sample program and its encryption");

    check(get_version(version) == VARNEL_OK && same_text(version, VARNEL_EXPECTED_VERSION),
          "get_version");

    empty_message();
    check(encode_cnc_file("sample_program.nc", "host_output.enc", key, message) == 688 &&
              message[0] == '\0',
          "encode_cnc_file of the sample program");
    check(read_whole("host_output.enc", written_file, sizeof written_file) == 688 &&
              same_bytes(written_file, fixture, 688),
          "the encryption equals the known answer");

    empty_message();
    check(decode_cnc_file(window, "sample_program.enc", 2, 26, key, message) == 26 &&
              same_bytes(window, plain + 2, 26) && message[0] == '\0',
          "decode_cnc_file of the first line");
    check(decode_cnc_file(window, "sample_program.enc", 683, 100, key, message) == 5 &&
              same_bytes(window, plain + 683, 3) && window[3] == 0 && window[4] == 0,
          "decode_cnc_file at the end: the last bytes and the padding");
    check(decode_cnc_file(window, "sample_program.enc", 0, 1024, key, message) == 688 &&
              same_bytes(window, plain, 686),
          "decode_cnc_file of the whole file");

    check(decode_line(32, fixture, text, key) == VARNEL_OK && same_bytes(text, plain, 32) &&
              text[32] == '\0',
          "decode_line of the first four blocks");

    empty_message();
    check(encode_cnc_file("no such program.nc", "host_output2.enc", key, message) ==
                  VARNEL_FAILED &&
              same_text(message, "Could not open input file"),
          "encode_cnc_file of a missing input");
    empty_message();
    check(encode_cnc_file("sample_program.nc", "host_output2.enc", long_key, message) ==
                  VARNEL_KEY_TOO_LONG &&
              same_text(message, "Key is longer than 56 characters"),
          "encode_cnc_file with a 57-byte key");
    empty_message();
    check(decode_cnc_file(window, "sample_program.enc", 0, 8, "", message) == VARNEL_FAILED &&
              same_text(message, "No key defined"),
          "decode_cnc_file without a key");
    empty_message();
    check(decode_cnc_file(window, "sample_program.enc", -1, 8, key, message) ==
                  VARNEL_OFFSET_NEGATIVE &&
              same_text(message, "File offset was negative"),
          "decode_cnc_file at a negative offset");
    empty_message();
    check(decode_cnc_file(window, "sample_program.enc", 0, -1, key, message) ==
                  VARNEL_LENGTH_NEGATIVE &&
              same_text(message, "File length was negative"),
          "decode_cnc_file of a negative length");
    check(decode_line(8, fixture, text, "") == VARNEL_NO_KEY, "decode_line without a key");
    check(decode_line(8, fixture, text, long_key) == VARNEL_KEY_TOO_LONG,
          "decode_line with a 57-byte key");
    check(decode_line(0, fixture, text, key) == VARNEL_BAD_LINE, "decode_line of no bytes");
    check(decode_line(VARNEL_LINE_TEXT_SIZE + 8, fixture, text, key) == VARNEL_BAD_LINE,
          "decode_line of more than its text holds");
    check(decode_line(8, fixture, text, long_key + 1) == VARNEL_OK,
          "decode_line with a key of VARNEL_MAX_KEY_LENGTH bytes");

    return failures;
}
