{ A Pascal host using the release's unit as a Delphi or Free Pascal developer would, bound by
  name, or by ordinal when compiled with -dVARNEL_BY_INDEX. It does the release hosts' work:
  the sample program encrypted under 'fixture key 1' gives sample_program.enc, windows and a
  line decrypt to its bytes, and every failure gives its code and message. Then the unit's
  own: keys as text and as bytes give varnelcrypt's encryptions (text-key.enc and
  bytes-key.enc, which run.sh makes), and a failed VarnelEncryptFile keeps an existing output.
  Usage: pascal_host EXPECTED_VERSION, in a folder holding the sample files. }
program pascal_host;

{$MODE DELPHI}

uses
  SysUtils, VarnelEncrypt;

const
  Key: PAnsiChar = 'fixture key 1';
  LongKey: PAnsiChar = '123456789012345678901234567890123456789012345678901234567';

var
  Failures: Int32 = 0;
  Plain, Fixture, Written, Window, Tool: array[0..1023] of AnsiChar;
  Text: array[0..VarnelLineTextSize - 1] of AnsiChar;
  Message: array[0..VarnelMessageSize - 1] of AnsiChar;
  Version: array[0..VarnelVersionTextSize - 1] of AnsiChar;
  Expected: AnsiString;
  Letters: UnicodeString;

procedure Check(Passed: Boolean; const What: AnsiString);
begin
  if not Passed then
  begin
    WriteLn('FAILED: ', What);
    Inc(Failures);
  end;
end;

function ReadWhole(const Path: AnsiString; var Data): Int32;
var
  F: file;
  Count: Int32;
begin
  Assign(F, Path);
  {$I-} Reset(F, 1); {$I+}
  if IOResult <> 0 then
    Exit(-1);
  BlockRead(F, Data, 1024, Count);
  Close(F);
  Result := Count;
end;

function Says(Buffer: PAnsiChar; const Expected: AnsiString): Boolean;
begin
  Result := AnsiString(Buffer) = Expected;
end;

function Same(const A, B; Count: Int32): Boolean;
begin
  Result := CompareByte(A, B, Count) = 0;
end;

{ The file holds exactly the 688 bytes of Expected. }
function Holds(const Path: AnsiString; const Expected): Boolean;
begin
  Result := (ReadWhole(Path, Written) = 688) and Same(Written, Expected, 688);
end;

{ A failed VarnelEncryptFile raises the library's code and message and leaves an existing
  output as it was, with nothing left beside it. }
procedure CheckKept(const Input: string; const Key: TVarnelKey; Code: Int32;
  const Said: AnsiString);
var
  Output: file;
  Found: TSearchRec;
begin
  Assign(Output, 'kept.enc');
  Rewrite(Output, 1);
  BlockWrite(Output, Fixture, 100);
  Close(Output);
  try
    VarnelEncryptFile(Input, 'kept.enc', Key);
    Check(False, 'VarnelEncryptFile raises: ' + Said);
  except
    on Error: EVarnelError do
      Check((Error.Code = Code) and (Error.LibraryMessage = Said), 'EVarnelError: ' + Said);
  end;
  Check((ReadWhole('kept.enc', Written) = 100) and Same(Written, Fixture, 100),
    'an existing output kept after: ' + Said);
  Check(FindFirst('*.tmp', faAnyFile, Found) <> 0, 'nothing left beside it after: ' + Said);
  FindClose(Found);
end;

begin
  Expected := ParamStr(1);
  Check((ReadWhole('sample_program.nc', Plain) = 686) and
        (ReadWhole('sample_program.enc', Fixture) = 688), 'the sample program and its encryption');

  Check((get_version(@Version[0]) = 1) and Says(@Version[0], Expected), 'get_version');

  Message[0] := #0;
  Check((encode_cnc_file('sample_program.nc', 'host_output.enc', Key, @Message[0]) = 688) and
        (Message[0] = #0), 'encode_cnc_file of the sample program');
  Check((ReadWhole('host_output.enc', Written) = 688) and Same(Written, Fixture, 688),
        'the encryption equals the known answer');

  Check((decode_cnc_file(@Window[0], 'sample_program.enc', 2, 26, Key, @Message[0]) = 26) and
        Same(Window, Plain[2], 26) and (Message[0] = #0), 'decode_cnc_file of the first line');
  Check((decode_cnc_file(@Window[0], 'sample_program.enc', 683, 100, Key, @Message[0]) = 5) and
        Same(Window, Plain[683], 3) and (Window[3] = #0) and (Window[4] = #0),
        'decode_cnc_file at the end: the last bytes and the padding');

  Check((decode_line(32, @Fixture[0], @Text[0], Key) = 1) and Same(Text, Plain, 32) and
        (Text[32] = #0), 'decode_line of the first four blocks');

  Message[0] := #0;
  Check((encode_cnc_file('no such program.nc', 'host_output2.enc', Key, @Message[0]) = 0) and
        Says(@Message[0], 'Could not open input file'), 'encode_cnc_file of a missing input');
  Message[0] := #0;
  Check((encode_cnc_file('sample_program.nc', 'host_output2.enc', LongKey, @Message[0]) =
         VarnelKeyTooLong) and Says(@Message[0], 'Key is longer than 56 characters'),
        'encode_cnc_file with a 57-byte key');
  Message[0] := #0;
  Check((decode_cnc_file(@Window[0], 'sample_program.enc', 0, 8, '', @Message[0]) = 0) and
        Says(@Message[0], 'No key defined'), 'decode_cnc_file without a key');
  Message[0] := #0;
  Check((decode_cnc_file(@Window[0], 'sample_program.enc', -1, 8, Key, @Message[0]) =
         VarnelOffsetNegative) and Says(@Message[0], 'File offset was negative'),
        'decode_cnc_file at a negative offset');
  Message[0] := #0;
  Check((decode_cnc_file(@Window[0], 'sample_program.enc', 0, -1, Key, @Message[0]) =
         VarnelLengthNegative) and Says(@Message[0], 'File length was negative'),
        'decode_cnc_file of a negative length');
  Check(decode_line(8, @Fixture[0], @Text[0], '') = VarnelNoKey, 'decode_line without a key');
  Check(decode_line(8, @Fixture[0], @Text[0], LongKey) = VarnelKeyTooLong,
        'decode_line with a 57-byte key');

  { A text key is its UTF-8 bytes, whatever the code page; a bytes key is taken as it is. }
  Letters := 'Schl';
  Letters := Letters + WideChar($FC) + 'ssel';
  Check((VarnelEncryptFile('sample_program.nc', 'text.enc', VarnelTextKey(Letters)) = 688) and
        (ReadWhole('text-key.enc', Tool) = 688) and Holds('text.enc', Tool),
        'a text key gives varnelcrypt''s encryption');
  Check((VarnelEncryptFile('sample_program.nc', 'bytes.enc',
         VarnelBytesKey('Schl'#$FC'ssel')) = 688) and
        (ReadWhole('bytes-key.enc', Tool) = 688) and Holds('bytes.enc', Tool),
        'a bytes key gives varnelcrypt''s encryption');
  try
    VarnelBytesKey('fixture'#0'key');
    Check(False, 'a key holding a zero byte is refused');
  except
    on EArgumentException do ;
  end;

  CheckKept('no such program.nc', VarnelTextKey('fixture key 1'), VarnelFailed,
    'Could not open input file');
  CheckKept('sample_program.nc', VarnelBytesKey(LongKey), VarnelKeyTooLong,
    'Key is longer than 56 characters');
  CheckKept('sample_program.nc', VarnelBytesKey(''), VarnelNoKey, 'No key defined');
  CheckKept('kept.enc', VarnelTextKey('fixture key 1'), VarnelFailed,
    'Could not open output file');
  Check((VarnelEncryptFile('sample_program.nc', 'kept.enc', VarnelTextKey('fixture key 1')) = 688)
        and Holds('kept.enc', Fixture), 'VarnelEncryptFile replaces an existing output');

  if Failures = 0 then
    WriteLn('release host: all checks passed')
  else
    WriteLn('release host: checks failed');
  if Failures <> 0 then
    Halt(1);
end.
