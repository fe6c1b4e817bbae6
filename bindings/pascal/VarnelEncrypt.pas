{ VarnelEncrypt for Delphi and Free Pascal: the library's five exports.

  What these declarations get right, and a hand-written unit tends to get wrong:
  - cdecl on every function. The exports use the C calling convention, in the 32-bit DLL too.
    Declared stdcall (Delphi's habit for DLLs) on 32-bit Windows, each call leaves its
    arguments on the stack: 16 bytes (24 for decode_cnc_file). Short tests pass; a host that
    calls in a loop dies of a stack overflow once the loss adds up to its stack: a Free Pascal
    loop of decode_line calls (16 MB stack) died after about a million calls, and Delphi's
    default 1 MB stack lasts some 65,000.
    On 64-bit Windows there is one convention and the mistake goes unnoticed, until the same
    code is built for 32 bits.
  - PAnsiChar, not PChar: PChar is PWideChar in Delphi 2009 and later, and the library reads
    and writes 8-bit bytes only, with no character-set conversion. Pass AnsiString or
    RawByteString values (PAnsiChar(Key)), or arrays of AnsiChar.
  - Byte for get_version: it returns one byte, and only the low byte of the result register
    is set. Declared as Boolean it works; as LongBool, Integer or LongInt it reads garbage.
  - LongInt and LongWord, not Integer: Integer is 16-bit in Free Pascal's default mode.
  - Buffers come without a size: the message of encode_cnc_file and decode_cnc_file holds at
    least VarnelMessageSize (33) bytes, the version text VarnelVersionTextSize (24), the text
    of decode_line VarnelLineTextSize (256), the buffer of decode_cnc_file length bytes.
  - A message is written only on a failure, and a result of 0 from encode_cnc_file or
    decode_cnc_file is a failure only when a message came with it: set Message[0] := #0 before
    each call. Negative results are failures.

  Binding: by name, or on Windows by ordinal when VARNEL_BY_INDEX is defined (ordinals never
  change: 1 encode_cnc_file, 2 decode_cnc_file, 3 writefile, 4 get_version, 5 decode_line).
  Windows: VarnelEncrypt.dll of the program's bitness goes beside the .exe; get_version looks
  the DLL up by that name. Linux (Free Pascal): link with -Fl<folder of libVarnelEncrypt.so>.
  The three cipher exports take turns on one lock inside the library: calls from several
  threads are safe and run one after another. }
unit VarnelEncrypt;

{$IFDEF FPC}
{$MODE DELPHI}
{$ENDIF}
{$IFDEF MSWINDOWS}
{$IFDEF VARNEL_BY_INDEX}
{$DEFINE VARNEL_ORDINALS}
{$ENDIF}
{$ENDIF}

interface

const
{$IFDEF MSWINDOWS}
  VarnelLibrary = 'VarnelEncrypt.dll';
{$ELSE}
{$IFDEF FPC}
  VarnelLibrary = 'VarnelEncrypt';
{$ELSE}
  VarnelLibrary = 'libVarnelEncrypt.so';
{$ENDIF}
{$ENDIF}

  VarnelMessageSize = 33;
  VarnelVersionTextSize = 24;
  VarnelLineTextSize = 256;
  { decode_cnc_file serves any window; it reads the file this many bytes at a time. }
  VarnelReadWindow = 1024;
  VarnelMaxKeyLength = 56;

  { The negative results. }
  VarnelNoKey = -1;
  VarnelLengthNegative = -2;
  VarnelOffsetNegative = -3;
  VarnelKeyTooLong = -4; { decode_line: also a length not 1 to 256 }

{ Encrypts the file InputPath into OutputPath. Returns the count of encrypted bytes written,
  or 0, -1 or -4 with a message. }
function encode_cnc_file(InputPath, OutputPath, Key: PAnsiChar; Message: PAnsiChar): LongInt;
  cdecl; external VarnelLibrary {$IFDEF VARNEL_ORDINALS} index 1 {$ELSE} name 'encode_cnc_file' {$ENDIF};

{ Decrypts Length plaintext bytes from Offset of the encrypted file Path into Buffer (no
  terminator added). Returns the count placed in Buffer; 0, -3 or -2 with a message. }
function decode_cnc_file(Buffer: PAnsiChar; Path: PAnsiChar; Offset, Length: LongInt;
  Key: PAnsiChar; Message: PAnsiChar): LongInt;
  cdecl; external VarnelLibrary {$IFDEF VARNEL_ORDINALS} index 2 {$ELSE} name 'decode_cnc_file' {$ENDIF};

{ Diagnostic dump to D:\writefile.txt; puts 'ok2'#0 into SecondBuffer. Always returns 1. }
function writefile(FirstBuffer: PAnsiChar; FirstLength: LongWord; SecondBuffer: PAnsiChar;
  SecondLength: LongWord): LongInt;
  cdecl; external VarnelLibrary {$IFDEF VARNEL_ORDINALS} index 3 {$ELSE} name 'writefile' {$ENDIF};

{ Writes the version text, such as '1.0.0.5', into VersionText. Returns 1, or 0 on failure. }
function get_version(VersionText: PAnsiChar): Byte;
  cdecl; external VarnelLibrary {$IFDEF VARNEL_ORDINALS} index 4 {$ELSE} name 'get_version' {$ENDIF};

{ Decrypts the whole 8-byte blocks covering Length bytes of CipherBytes; Text receives the
  bytes up to the first zero. Returns 1, or -1 / -4 with no message. }
function decode_line(Length: LongInt; CipherBytes: PAnsiChar; Text: PAnsiChar;
  Key: PAnsiChar): LongInt;
  cdecl; external VarnelLibrary {$IFDEF VARNEL_ORDINALS} index 5 {$ELSE} name 'decode_line' {$ENDIF};

implementation

end.
