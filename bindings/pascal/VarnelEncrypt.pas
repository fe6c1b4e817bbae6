{ VarnelEncrypt for Delphi and Free Pascal: the library's five exports, and a key type and a
  file encryption that cannot misuse them.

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
    and writes 8-bit bytes only, with no character-set conversion. Paths go in the ANSI code
    page, as the library's file open expects them.
  - Keys: a key given as text is UTF-8, as in every binding and in varnelcrypt; a key given as
    bytes (for keys that hosts keep in a code page) is taken as it is. TVarnelKey holds either,
    made by VarnelTextKey or VarnelBytesKey, and no string turns into one by itself: a string
    passed where the library wants a PAnsiChar would go through the ANSI code page, where a
    key with a letter outside ASCII (an umlaut) becomes another key than the tool's. A key
    holding a zero byte is refused (the library would stop at it). Pass PAnsiChar(Key.Bytes)
    to the exports.
  - Byte for get_version: it returns one byte, and only the low byte of the result register
    is set. Declared as Boolean it works; as LongBool, Integer or LongInt it reads garbage.
  - Int32 and UInt32, not Integer or LongInt: Integer is 16-bit in Free Pascal's default mode,
    and LongInt is 8 bytes in Delphi for 64-bit Linux and iOS, where a result of -4 read as
    LongInt is 4294967292.
  - Buffers come without a size: the message of encode_cnc_file and decode_cnc_file holds at
    least VarnelMessageSize (33) bytes, the version text VarnelVersionTextSize (24), the text
    of decode_line VarnelLineTextSize (256), the buffer of decode_cnc_file length bytes.
  - A message is written only on a failure, and a result of 0 (VarnelFailed) from
    encode_cnc_file or decode_cnc_file is a failure only when a message came with it: set
    Message[0] := #0 before each call. Negative results are failures.
  - encode_cnc_file opens (and so empties) its output before it checks the key or reads the
    input: a failure can leave an existing output empty. VarnelEncryptFile writes beside the
    output under a new name and renames it over the output only once complete, so that a
    failure leaves an existing output as it was.

  Binding: by name, or on Windows by ordinal when VARNEL_BY_INDEX is defined (ordinals never
  change: 1 encode_cnc_file, 2 decode_cnc_file, 3 writefile, 4 get_version, 5 decode_line).
  Windows: VarnelEncrypt.dll of the program's bitness goes beside the .exe; get_version reads
  the version of the file the system's search finds under the name VarnelEncrypt.dll, so a
  renamed DLL reports failure. Linux (Free Pascal): link with -Fl<folder of
  libVarnelEncrypt.so>.
  Every export may be called from any thread; calls on different threads run side by
  side. }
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

uses
  SysUtils;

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
  { In bytes, the terminator not counted. }
  VarnelMaxKeyLength = 56;

  { The results. VarnelFailed from a file export is a failure only when a message came with it. }
  VarnelOk = 1;
  VarnelFailed = 0;
  VarnelNoKey = -1;
  VarnelLengthNegative = -2;
  VarnelOffsetNegative = -3;
  VarnelKeyTooLong = -4;
  { decode_line: a length not 1 to VarnelLineTextSize, or a text with no end. }
  VarnelBadLine = -4;

type
  { A key's bytes; the string ends with the one zero the library reads up to. }
  TVarnelKey = record
    Bytes: RawByteString;
  end;

  { A failure the library reported: its message (empty for decode_line) and its result. }
  EVarnelError = class(Exception)
  public
    LibraryMessage: AnsiString;
    Code: Int32;
    constructor CreateFor(const ExportName: string; const AMessage: AnsiString; ACode: Int32);
  end;

{ A key given as text: its UTF-8 bytes. }
function VarnelTextKey(const Text: UnicodeString): TVarnelKey;
{ A key given as bytes, taken as they are. }
function VarnelBytesKey(const Bytes: RawByteString): TVarnelKey;

{ Encrypts the file InputPath into OutputPath, writing beside it and renaming; returns the
  count of encrypted bytes written. Raises EVarnelError with the library's message and result
  on a failure, which leaves an existing output as it was. }
function VarnelEncryptFile(const InputPath, OutputPath: string; const Key: TVarnelKey): Int32;

{ Encrypts the file InputPath into OutputPath. Returns the count of encrypted bytes written,
  or 0, -1 or -4 with a message. }
function encode_cnc_file(InputPath, OutputPath, Key: PAnsiChar; Message: PAnsiChar): Int32;
  cdecl; external VarnelLibrary {$IFDEF VARNEL_ORDINALS} index 1 {$ELSE} name 'encode_cnc_file' {$ENDIF};

{ Decrypts Length plaintext bytes from Offset of the encrypted file Path into Buffer (no
  terminator added). Returns the count placed in Buffer; 0, -3 or -2 with a message. }
function decode_cnc_file(Buffer: PAnsiChar; Path: PAnsiChar; Offset, Length: Int32;
  Key: PAnsiChar; Message: PAnsiChar): Int32;
  cdecl; external VarnelLibrary {$IFDEF VARNEL_ORDINALS} index 2 {$ELSE} name 'decode_cnc_file' {$ENDIF};

{ Diagnostic dump to D:\writefile.txt; puts 'ok2'#0 into SecondBuffer. Always returns 1. }
function writefile(FirstBuffer: PAnsiChar; FirstLength: UInt32; SecondBuffer: PAnsiChar;
  SecondLength: UInt32): Int32;
  cdecl; external VarnelLibrary {$IFDEF VARNEL_ORDINALS} index 3 {$ELSE} name 'writefile' {$ENDIF};

{ Writes the version text, such as '1.0.0.5', into VersionText. Returns 1, or 0 on failure. }
function get_version(VersionText: PAnsiChar): Byte;
  cdecl; external VarnelLibrary {$IFDEF VARNEL_ORDINALS} index 4 {$ELSE} name 'get_version' {$ENDIF};

{ Decrypts the whole 8-byte blocks covering Length bytes of CipherBytes; Text receives the
  bytes up to the first zero. Returns 1, or -1 / -4 with no message. }
function decode_line(Length: Int32; CipherBytes: PAnsiChar; Text: PAnsiChar;
  Key: PAnsiChar): Int32;
  cdecl; external VarnelLibrary {$IFDEF VARNEL_ORDINALS} index 5 {$ELSE} name 'decode_line' {$ENDIF};

implementation

{$IFDEF MSWINDOWS}
uses
  Windows;
{$ENDIF}

constructor EVarnelError.CreateFor(const ExportName: string; const AMessage: AnsiString; ACode: Int32);
var
  Shown: string;
begin
  Shown := string(AMessage);
  if Shown = '' then
    Shown := 'failed';
  inherited Create(ExportName + ': ' + Shown + ' (result ' + IntToStr(ACode) + ')');
  LibraryMessage := AMessage;
  Code := ACode;
end;

function VarnelBytesKey(const Bytes: RawByteString): TVarnelKey;
begin
  if Pos(#0, Bytes) > 0 then
    raise EArgumentException.Create('a key may not hold a zero byte');
  Result.Bytes := Bytes;
end;

function VarnelTextKey(const Text: UnicodeString): TVarnelKey;
begin
  Result := VarnelBytesKey(UTF8Encode(Text));
end;

{ A path as the library takes it: in the ANSI code page, where a character that page lacks
  would turn into another and name another file. }
function AnsiPath(const Path: string): AnsiString;
begin
  Result := AnsiString(Path);
  if (string(Result) <> Path) or (Pos(#0, Result) > 0) then
    raise EArgumentException.Create('the path ''' + Path + ''' cannot be given to the library');
end;

function Encode(const InputPath, OutputPath: AnsiString; const Key: TVarnelKey): Int32;
var
  Message: array[0..VarnelMessageSize - 1] of AnsiChar;
begin
  Message[0] := #0;
  Result := encode_cnc_file(PAnsiChar(InputPath), PAnsiChar(OutputPath), PAnsiChar(Key.Bytes),
    @Message[0]);
  if (Result < 0) or (Message[0] <> #0) then
    raise EVarnelError.CreateFor('encode_cnc_file', AnsiString(PAnsiChar(@Message[0])), Result);
end;

{ A name beside Target that no one can guess. }
function TemporaryName(const Target: string): string;
var
  Guid: TGUID;
begin
  if CreateGUID(Guid) <> 0 then
    raise EInOutError.Create('no name for a temporary file');
  Result := Target + '.' + Copy(GUIDToString(Guid), 2, 36) + '.tmp';
end;

{$IFDEF MSWINDOWS}
type
  THeld = THandle;

{ Creates the temporary and holds it open without delete sharing while the library writes it,
  so that no one can move it away or put another file in its place. }
function CreateHeld(const Target: string; out Temporary: string; out Held: THeld): Boolean;
begin
  Temporary := TemporaryName(Target);
  Held := CreateFile(PChar(Temporary), GENERIC_WRITE, FILE_SHARE_READ or FILE_SHARE_WRITE, nil,
    CREATE_NEW, FILE_ATTRIBUTE_NORMAL, 0);
  Result := Held <> INVALID_HANDLE_VALUE;
end;

procedure Release(Held: THeld);
begin
  CloseHandle(Held);
end;

function Replace(const Temporary, Target: string): Boolean;
begin
  Result := MoveFileEx(PChar(Temporary), PChar(Target), MOVEFILE_REPLACE_EXISTING);
end;
{$ELSE}
type
  THeld = Integer;

{ A name no one can guess, and not there before: the new file gets the umask's bits. }
function CreateHeld(const Target: string; out Temporary: string; out Held: THeld): Boolean;
begin
  Temporary := TemporaryName(Target);
  Held := -1;
  Result := not FileExists(Temporary);
  if Result then
  begin
    Held := FileCreate(Temporary);
    Result := Held <> -1;
  end;
end;

procedure Release(Held: THeld);
begin
  FileClose(Held);
end;

function Replace(const Temporary, Target: string): Boolean;
begin
  Result := RenameFile(Temporary, Target);
end;
{$ENDIF}

function VarnelEncryptFile(const InputPath, OutputPath: string; const Key: TVarnelKey): Int32;
var
  Input, Output: AnsiString;
  Target, Temporary: string;
  Held: THeld;
  Replaced: Boolean;
begin
  Input := AnsiPath(InputPath);
  Output := AnsiPath(OutputPath);
  Target := ExpandFileName(OutputPath);
  { The library refuses this pair before it opens either file for writing. }
  if SameFileName(ExpandFileName(InputPath), Target) then
    Exit(Encode(Input, Output, Key));
  if not CreateHeld(Target, Temporary, Held) then
  begin
    if FileExists(Target) or DirectoryExists(Target) then
      raise EVarnelError.CreateFor('encode_cnc_file', 'Could not open output file', VarnelFailed);
    { Nothing to keep: the library says which file it could not open. }
    Exit(Encode(Input, Output, Key));
  end;
  Replaced := False;
  try
    try
      Result := Encode(Input, AnsiPath(Temporary), Key);
    finally
      Release(Held);
    end;
    if not Replace(Temporary, Target) then
      raise EInOutError.Create('could not rename ''' + Temporary + ''' to ''' + Target + '''');
    Replaced := True;
  finally
    if not Replaced then
      SysUtils.DeleteFile(Temporary);
  end;
end;

end.
