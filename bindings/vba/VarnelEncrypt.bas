Attribute VB_Name = "VarnelEncrypt"
' VarnelEncrypt for VBA (VBA7: Office 2010 and later), 64-bit and 32-bit Office: the library's
' five exports and a file encryption that keeps an existing output. Import this file in the VBA
' editor (File, Import File).
'
' 64-bit Office calls VarnelEncrypt.dll of the x64 folder. 32-bit Office calls the x86 folder's
' VarnelEncryptVB.dll: the same five functions with the stdcall convention, the only one that
' 32-bit VBA's Declare calls (the exports themselves are cdecl, and declared directly every call
' would fail with run-time error 49, "Bad DLL calling convention"). It calls VarnelEncrypt.dll
' for each, so the two x86 DLLs go together and are one library. Office finds a DLL beside the
' Office program or in a folder on PATH; anywhere else, call VarnelLoad with the DLLs' folder
' before the first call.
'
' What these declarations get right:
' - Paths and text buffers are passed ByVal As String: VBA hands the DLL an 8-bit copy in the
'   ANSI code page, zero-terminated, and copies it back after the call. A buffer the DLL writes
'   into must be made large enough first: String$(VARNEL_MESSAGE_SIZE, vbNullChar) for a
'   message, String$(VARNEL_VERSION_TEXT_SIZE, vbNullChar) for the version text,
'   String$(VARNEL_LINE_TEXT_SIZE, vbNullChar) for a decrypted line. VarnelText cuts such a
'   string at its terminating zero.
' - Keys: a key given as text is UTF-8, as in every binding and in varnelcrypt; VarnelKey makes
'   its bytes with one terminating zero, VarnelKeyBytes takes bytes as they are (for keys that
'   hosts keep in a code page). Pass the result as k(0). A String passed to the DLL goes
'   through the ANSI code page instead, where a key with a letter outside ASCII (an umlaut)
'   becomes another key than the tool's; the declarations take no key as String. A key
'   holding a zero byte is refused (the library would stop at it).
' - Byte buffers (the encrypted bytes of a line, the window of decode_cnc_file) are Byte
'   arrays passed as their first element, buf(0), ByRef: the DLL gets the array's address.
' - Long is 32 bits, as the library's integers; get_version returns one Byte (only that byte
'   of the result is set).
' - A message is written only on a failure, and a result of 0 (VARNEL_FAILED) from
'   encode_cnc_file or decode_cnc_file is a failure only when a message came with it: start
'   every call with a fresh message buffer. Negative results are failures: VARNEL_NO_KEY,
'   VARNEL_LENGTH_NEGATIVE, VARNEL_OFFSET_NEGATIVE, VARNEL_KEY_TOO_LONG (decode_line: also
'   VARNEL_BAD_LINE, the same -4).
' - encode_cnc_file opens (and so empties) its output before it checks the key or reads the
'   input: a failure can leave an existing output empty. VarnelEncryptFile writes beside the
'   output under a new name and renames it over the output only once complete, so that a
'   failure leaves an existing output as it was.
' - get_version reads the version of the file that Windows finds under the name
'   VarnelEncrypt.dll: a renamed DLL reports failure.
'
' Example:
'     Dim written As Long
'     written = VarnelEncryptFile("C:\cnc\part.nc", "C:\cnc\part.enc", key)   ' key: String or Byte()
Option Explicit

Public Const VARNEL_MESSAGE_SIZE As Long = 33
Public Const VARNEL_VERSION_TEXT_SIZE As Long = 24
Public Const VARNEL_LINE_TEXT_SIZE As Long = 256
' decode_cnc_file serves any window; it reads the file this many bytes at a time.
Public Const VARNEL_READ_WINDOW As Long = 1024
' In bytes, the terminator not counted.
Public Const VARNEL_MAX_KEY_LENGTH As Long = 56

' The results. VARNEL_FAILED from a file export is a failure only when a message came with it.
Public Const VARNEL_OK As Long = 1
Public Const VARNEL_FAILED As Long = 0
Public Const VARNEL_NO_KEY As Long = -1
Public Const VARNEL_LENGTH_NEGATIVE As Long = -2
Public Const VARNEL_OFFSET_NEGATIVE As Long = -3
Public Const VARNEL_KEY_TOO_LONG As Long = -4
' decode_line: a length not 1 to VARNEL_LINE_TEXT_SIZE, or a text with no end.
Public Const VARNEL_BAD_LINE As Long = -4

#If Win64 Then

' Ordinal 1. The count of encrypted bytes written, or 0 / -1 / -4 with a message.
Public Declare PtrSafe Function encode_cnc_file Lib "VarnelEncrypt.dll" ( _
    ByVal input_path As String, ByVal output_path As String, ByRef key As Byte, _
    ByVal message As String) As Long

' Ordinal 2. Decrypts length bytes from offset into buffer, passed as buf(0) of a Byte array
' of at least length bytes. The count placed there, or 0 / -3 / -2 with a message.
Public Declare PtrSafe Function decode_cnc_file Lib "VarnelEncrypt.dll" ( _
    ByRef buffer As Byte, ByVal path As String, ByVal offset As Long, ByVal length As Long, _
    ByRef key As Byte, ByVal message As String) As Long

' Ordinal 3. Diagnostic dump to D:\writefile.txt; always 1.
Public Declare PtrSafe Function writefile Lib "VarnelEncrypt.dll" ( _
    ByRef first_buffer As Byte, ByVal first_length As Long, ByRef second_buffer As Byte, _
    ByVal second_length As Long) As Long

' Ordinal 4. 1 with the version text, such as "1.0.0.5", in version_text; 0 on failure.
Public Declare PtrSafe Function get_version Lib "VarnelEncrypt.dll" ( _
    ByVal version_text As String) As Byte

' Ordinal 5. Decrypts the whole 8-byte blocks covering length bytes of cipher_bytes (buf(0))
' into text, up to the first zero byte. 1, or -1 / -4 with no message.
Public Declare PtrSafe Function decode_line Lib "VarnelEncrypt.dll" ( _
    ByVal length As Long, ByRef cipher_bytes As Byte, ByVal text As String, _
    ByRef key As Byte) As Long

#End If

#If Not Win64 Then

' The same five, through the stdcall forwarder of the x86 folder.
Public Declare PtrSafe Function encode_cnc_file Lib "VarnelEncryptVB.dll" ( _
    ByVal input_path As String, ByVal output_path As String, ByRef key As Byte, _
    ByVal message As String) As Long

Public Declare PtrSafe Function decode_cnc_file Lib "VarnelEncryptVB.dll" ( _
    ByRef buffer As Byte, ByVal path As String, ByVal offset As Long, ByVal length As Long, _
    ByRef key As Byte, ByVal message As String) As Long

Public Declare PtrSafe Function writefile Lib "VarnelEncryptVB.dll" ( _
    ByRef first_buffer As Byte, ByVal first_length As Long, ByRef second_buffer As Byte, _
    ByVal second_length As Long) As Long

Public Declare PtrSafe Function get_version Lib "VarnelEncryptVB.dll" ( _
    ByVal version_text As String) As Byte

Public Declare PtrSafe Function decode_line Lib "VarnelEncryptVB.dll" ( _
    ByVal length As Long, ByRef cipher_bytes As Byte, ByVal text As String, _
    ByRef key As Byte) As Long

#End If

Private Declare PtrSafe Function LoadLibraryA Lib "kernel32" (ByVal name As String) As LongPtr
Private Declare PtrSafe Function WideCharToMultiByte Lib "kernel32" ( _
    ByVal code_page As Long, ByVal flags As Long, ByVal wide As LongPtr, ByVal wide_count As Long, _
    ByVal bytes As LongPtr, ByVal byte_count As Long, ByVal default_char As LongPtr, _
    ByVal used_default As LongPtr) As Long
Private Declare PtrSafe Function CreateFileA Lib "kernel32" ( _
    ByVal name As String, ByVal access As Long, ByVal share As Long, ByVal security As LongPtr, _
    ByVal disposition As Long, ByVal attributes As Long, ByVal template As LongPtr) As LongPtr
Private Declare PtrSafe Function CloseHandle Lib "kernel32" (ByVal handle As LongPtr) As Long
Private Declare PtrSafe Function MoveFileExA Lib "kernel32" ( _
    ByVal existing As String, ByVal replacement As String, ByVal flags As Long) As Long
Private Declare PtrSafe Function DeleteFileA Lib "kernel32" (ByVal name As String) As Long

Private Const CP_UTF8 As Long = 65001
Private Const GENERIC_WRITE As Long = &H40000000
Private Const FILE_SHARE_READ_WRITE As Long = 3
Private Const CREATE_NEW As Long = 1
Private Const FILE_ATTRIBUTE_NORMAL As Long = &H80
Private Const MOVEFILE_REPLACE_EXISTING As Long = 1
Private Const VARNEL_ERROR As Long = vbObjectError + 513

' Loads the DLLs from folder, so that the declarations find them there.
Public Sub VarnelLoad(ByVal folder As String)
    If Right$(folder, 1) <> "\" Then folder = folder & "\"
    If LoadLibraryA(folder & "VarnelEncrypt.dll") = 0 Then _
        Err.Raise VARNEL_ERROR, "VarnelLoad", "cannot load " & folder & "VarnelEncrypt.dll"
#If Not Win64 Then
    If LoadLibraryA(folder & "VarnelEncryptVB.dll") = 0 Then _
        Err.Raise VARNEL_ERROR, "VarnelLoad", "cannot load " & folder & "VarnelEncryptVB.dll"
#End If
End Sub

' A key given as bytes, as the library takes it: these bytes and one terminating zero.
Public Function VarnelKeyBytes(bytes() As Byte) As Byte()
    Dim terminated() As Byte, count As Long, i As Long
    count = UBound(bytes) - LBound(bytes) + 1
    ReDim terminated(0 To count)
    For i = 0 To count - 1
        terminated(i) = bytes(LBound(bytes) + i)
        If terminated(i) = 0 Then Err.Raise 5, "VarnelKeyBytes", "a key may not hold a zero byte"
    Next i
    VarnelKeyBytes = terminated
End Function

' A key given as text, as the library takes it: its UTF-8 bytes and one terminating zero.
Public Function VarnelKey(ByVal text As String) As Byte()
    Dim terminated() As Byte, count As Long
    If InStr(text, vbNullChar) > 0 Then Err.Raise 5, "VarnelKey", "a key may not hold a zero character"
    count = 0
    If Len(text) > 0 Then count = WideCharToMultiByte(CP_UTF8, 0, StrPtr(text), Len(text), 0, 0, 0, 0)
    ReDim terminated(0 To count)
    If count > 0 Then WideCharToMultiByte CP_UTF8, 0, StrPtr(text), Len(text), VarPtr(terminated(0)), count, 0, 0
    VarnelKey = terminated
End Function

' A key as VarnelEncryptFile takes it: text (a String) or bytes (a Byte array).
Private Function KeyOf(key As Variant) As Byte()
    If VarType(key) = vbString Then
        KeyOf = VarnelKey(key)
    ElseIf VarType(key) = vbArray + vbByte Then
        Dim bytes() As Byte
        bytes = key
        KeyOf = VarnelKeyBytes(bytes)
    Else
        Err.Raise 13, "VarnelEncryptFile", "a key is a String or a Byte array"
    End If
End Function

Private Function Encode(ByVal input_path As String, ByVal output_path As String, k() As Byte) As Long
    Dim message As String
    message = String$(VARNEL_MESSAGE_SIZE, vbNullChar)
    Encode = encode_cnc_file(input_path, output_path, k(0), message)
    If Encode < 0 Or VarnelText(message) <> "" Then
        Err.Raise VARNEL_ERROR, "encode_cnc_file", VarnelText(message) & " (result " & Encode & ")"
    End If
End Function

' Encrypts input_path into output_path, writing beside it and renaming; returns the count of
' encrypted bytes written. key is text (UTF-8) or bytes. Raises an error with the library's
' message and result on a failure, which leaves an existing output as it was.
Public Function VarnelEncryptFile(ByVal input_path As String, ByVal output_path As String, _
                                  key As Variant) As Long
    Dim k() As Byte, files As Object, target As String, temporary As String
    Dim held As LongPtr, attempt As Long, result As Long, failure As Long, description As String
    k = KeyOf(key)
    Set files = CreateObject("Scripting.FileSystemObject")
    target = files.GetAbsolutePathName(output_path)
    ' The library refuses this pair before it opens either file for writing.
    If StrComp(files.GetAbsolutePathName(input_path), target, vbTextCompare) = 0 Then
        VarnelEncryptFile = Encode(input_path, output_path, k)
        Exit Function
    End If
    ' A new file, never one someone else put there, held without delete sharing while the
    ' library writes it, so that no one can move it or put another in its place.
    held = -1
    For attempt = 1 To 20
        temporary = target & "." & Hex$(CLng(Timer * 100)) & Hex$(attempt) & ".tmp"
        held = CreateFileA(temporary, GENERIC_WRITE, FILE_SHARE_READ_WRITE, 0, CREATE_NEW, _
                           FILE_ATTRIBUTE_NORMAL, 0)
        If held <> -1 Then Exit For
    Next attempt
    If held = -1 Then
        If files.FileExists(target) Or files.FolderExists(target) Then
            Err.Raise VARNEL_ERROR, "encode_cnc_file", "Could not open output file (result 0)"
        End If
        ' Nothing to keep: the library says which file it could not open.
        VarnelEncryptFile = Encode(input_path, output_path, k)
        Exit Function
    End If
    On Error Resume Next
    result = Encode(input_path, temporary, k)
    failure = Err.Number
    description = Err.Description
    On Error GoTo 0
    CloseHandle held
    If failure = 0 Then
        If MoveFileExA(temporary, target, MOVEFILE_REPLACE_EXISTING) = 0 Then
            failure = VARNEL_ERROR
            description = "could not rename " & temporary & " to " & target
        End If
    End If
    If failure <> 0 Then
        DeleteFileA temporary
        Err.Raise failure, "VarnelEncryptFile", description
    End If
    VarnelEncryptFile = result
End Function

' The library's version, such as "1.0.0.5"; raises an error when it cannot be read.
Public Function VarnelVersion() As String
    Dim text As String
    text = String$(VARNEL_VERSION_TEXT_SIZE, vbNullChar)
    If get_version(text) = 0 Then Err.Raise VARNEL_ERROR, "get_version", "the version could not be read"
    VarnelVersion = VarnelText(text)
End Function

' A string the library wrote into, up to its terminating zero.
Public Function VarnelText(ByVal buffer As String) As String
    Dim terminator As Long
    terminator = InStr(buffer, vbNullChar)
    If terminator > 0 Then
        VarnelText = Left$(buffer, terminator - 1)
    Else
        VarnelText = buffer
    End If
End Function
