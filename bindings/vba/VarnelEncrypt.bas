Attribute VB_Name = "VarnelEncrypt"
' VarnelEncrypt for VBA: the library's five exports, for 64-bit Office (VBA7, Office 2010 and
' later). Import this file in the VBA editor (File, Import File) and put the 64-bit
' VarnelEncrypt.dll (the x64 folder) where Office finds it: beside the Office program, in a
' folder on PATH, or load it first with LoadLibrary from a full path.
'
' 32-bit Office cannot call this library. VBA's Declare calls only stdcall functions; the
' exports use the C calling convention (cdecl), so every call from 32-bit VBA fails with
' run-time error 49, "Bad DLL calling convention". This module declares nothing there; use
' 64-bit Office, or call the library from a 32-bit COM or .NET component built for it.
'
' What these declarations get right:
' - Strings are passed ByVal As String: VBA hands the DLL an 8-bit copy in the ANSI code page,
'   zero-terminated, and copies it back after the call. A buffer the DLL writes into must be
'   made large enough first: String$(33, vbNullChar) for a message, String$(24, vbNullChar)
'   for the version text, String$(256, vbNullChar) for a decrypted line. VarnelText cuts such
'   a string at its terminating zero.
' - Byte buffers (the encrypted bytes of a line, the window of decode_cnc_file) are Byte
'   arrays passed as their first element, buf(0), ByRef: the DLL gets the array's address.
' - Keys go through the ANSI code page like every String: a key character outside it becomes
'   another byte. Keep keys to characters of that code page (ASCII is safe everywhere).
' - Long is 32 bits, as the library's integers; get_version returns one Byte (only that byte
'   of the result is set).
' - A message is written only on a failure, and a result of 0 from encode_cnc_file or
'   decode_cnc_file is a failure only when a message came with it: start every call with a
'   fresh String$(33, vbNullChar). Negative results are failures: -1 no key, -2 negative
'   length, -3 negative offset, -4 key longer than 56 bytes (decode_line: also a bad length).
'
' Example:
'     Dim message As String, written As Long
'     message = String$(VARNEL_MESSAGE_SIZE, vbNullChar)
'     written = encode_cnc_file("C:\cnc\part.nc", "C:\cnc\part.enc", key, message)
'     If written < 0 Or VarnelText(message) <> "" Then Err.Raise vbObjectError + 1, , VarnelText(message)
Option Explicit

Public Const VARNEL_MESSAGE_SIZE As Long = 33
Public Const VARNEL_VERSION_TEXT_SIZE As Long = 24
Public Const VARNEL_LINE_TEXT_SIZE As Long = 256
' decode_cnc_file serves any window; it reads the file this many bytes at a time.
Public Const VARNEL_READ_WINDOW As Long = 1024

#If VBA7 And Win64 Then

' Ordinal 1. The count of encrypted bytes written, or 0 / -1 / -4 with a message.
Public Declare PtrSafe Function encode_cnc_file Lib "VarnelEncrypt.dll" ( _
    ByVal input_path As String, ByVal output_path As String, ByVal key As String, _
    ByVal message As String) As Long

' Ordinal 2. Decrypts length bytes from offset into buffer, passed as buf(0) of a Byte array
' of at least length bytes. The count placed there, or 0 / -3 / -2 with a message.
Public Declare PtrSafe Function decode_cnc_file Lib "VarnelEncrypt.dll" ( _
    ByRef buffer As Byte, ByVal path As String, ByVal offset As Long, ByVal length As Long, _
    ByVal key As String, ByVal message As String) As Long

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
    ByVal key As String) As Long

' The library's version, such as "1.0.0.5"; raises an error when it cannot be read.
Public Function VarnelVersion() As String
    Dim text As String
    text = String$(VARNEL_VERSION_TEXT_SIZE, vbNullChar)
    If get_version(text) = 0 Then Err.Raise vbObjectError + 513, "get_version", "the version could not be read"
    VarnelVersion = VarnelText(text)
End Function

#End If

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
