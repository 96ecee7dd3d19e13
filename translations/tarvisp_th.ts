<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="th_TH">
<context>
    <name>CAboutDlg</name>
    <message>
        <source>Tarvisp Version 1.0</source>
        <translation>Tarvisp รุ่น 1.0</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>ตกลง</translation>
    </message>
    <message>
        <source>About Tarvisp</source>
        <translation>เกี่ยวกับ Tarvisp</translation>
    </message>
</context>
<context>
    <name>CCableDlg</name>
    <message>
        <source>&amp;Swap DTR and RTS (RESET on RTS, boot select on DTR)</source>
        <translation>สลับ DTR กับ RTS (RESET ที่ RTS, เลือกบูตที่ DTR) (&amp;S)</translation>
    </message>
    <message>
        <source>Invert &amp;DTR</source>
        <translation>กลับขั้ว DTR (&amp;D)</translation>
    </message>
    <message>
        <source>Invert &amp;RTS</source>
        <translation>กลับขั้ว RTS (&amp;R)</translation>
    </message>
    <message>
        <source>&amp;Automatic (short steps, then %1 ms)</source>
        <translation>อัตโนมัติ (จังหวะสั้นก่อน แล้วจึง %1 ms) (&amp;A)</translation>
    </message>
    <message>
        <source>&amp;Each step lasts</source>
        <translation>แต่ละจังหวะยาว (&amp;E)</translation>
    </message>
    <message>
        <source>&amp;Use</source>
        <translation>ใช้ (&amp;U)</translation>
    </message>
    <message>
        <source>Cable</source>
        <translation>สายเคเบิล</translation>
    </message>
    <message>
        <source>Wiring</source>
        <translation>การต่อสาย</translation>
    </message>
    <message>
        <source>Reset steps (fast transfers and Run)</source>
        <translation>จังหวะรีเซ็ต (การรับส่งแบบเร็วและ Run)</translation>
    </message>
    <message>
        <source> ms</source>
        <translation> ms</translation>
    </message>
    <message>
        <source>Use what probe found</source>
        <translation>ใช้ค่าที่ probe พบ</translation>
    </message>
    <message>
        <source>Taken: %1</source>
        <translation>รับค่าแล้ว: %1</translation>
    </message>
    <message>
        <source>the usual cable</source>
        <translation>สายแบบปกติ</translation>
    </message>
    <message>
        <source>Paste the options probe printed after &quot;reaches the board:&quot;.</source>
        <translation>วางตัวเลือกที่ probe พิมพ์ไว้หลัง &quot;reaches the board:&quot;</translation>
    </message>
    <message>
        <source>&quot;%1&quot; is not one of probe&apos;s cable options (--swap-lines, --invert-dtr, --invert-rts, --reset-ms MS).</source>
        <translation>&quot;%1&quot; ไม่ใช่ตัวเลือกสายของ probe (--swap-lines, --invert-dtr, --invert-rts, --reset-ms MS)</translation>
    </message>
    <message>
        <source>--reset-ms needs a number of milliseconds from %1 to %2, not &quot;%3&quot;.</source>
        <translation>--reset-ms ต้องเป็นจำนวนมิลลิวินาทีตั้งแต่ %1 ถึง %2 ไม่ใช่ &quot;%3&quot;</translation>
    </message>
</context>
<context>
    <name>CConnectFailDlg</name>
    <message>
        <source>OK</source>
        <translation>ตกลง</translation>
    </message>
    <message>
        <source>Connect Fail</source>
        <translation>เชื่อมต่อไม่สำเร็จ</translation>
    </message>
</context>
<context>
    <name>CDialog</name>
    <message>
        <source>Please enter a number.</source>
        <translation>กรุณาป้อนตัวเลข</translation>
    </message>
    <message>
        <source>Please enter a number between %1 and %2.</source>
        <translation>กรุณาป้อนตัวเลขระหว่าง %1 ถึง %2</translation>
    </message>
</context>
<context>
    <name>CTarvispDlg</name>
    <message>
        <source>%1 (the built-in simulated chip)</source>
        <translation>%1 (ชิปจำลองในโปรแกรม)</translation>
    </message>
    <message>
        <source>%1
cannot open: %2</source>
        <translation>%1
เปิดพอร์ตไม่ได้: %2</translation>
    </message>
    <message>
        <source>&amp;Fast transfers</source>
        <translation>รับส่งข้อมูลแบบเร็ว (&amp;F)</translation>
    </message>
    <message>
        <source>&amp;Language</source>
        <translation>ภาษา (&amp;L)</translation>
    </message>
    <message>
        <source>Hex File (*.hex)</source>
        <translation>ไฟล์ HEX (*.hex)</translation>
    </message>
    <message>
        <source>Load Hex File OK</source>
        <translation>โหลดไฟล์ HEX เรียบร้อย</translation>
    </message>
    <message>
        <source>Load Hex File Error</source>
        <translation>โหลดไฟล์ HEX ผิดพลาด</translation>
    </message>
    <message>
        <source>Cannot open the file &quot;%1&quot;:
it is a folder.</source>
        <translation>เปิดไฟล์ &quot;%1&quot; ไม่ได้:
เป็นโฟลเดอร์</translation>
    </message>
    <message>
        <source>Cannot read the file &quot;%1&quot;:
%2.</source>
        <translation>อ่านไฟล์ &quot;%1&quot; ไม่ได้:
%2</translation>
    </message>
    <message>
        <source>Cannot open the file &quot;%1&quot;:
%2.</source>
        <translation>เปิดไฟล์ &quot;%1&quot; ไม่ได้:
%2</translation>
    </message>
    <message>
        <source>Please Select Block </source>
        <translation>กรุณาเลือก Block</translation>
    </message>
    <message>
        <source>Program Flash Error</source>
        <translation>โปรแกรม Flash ผิดพลาด</translation>
    </message>
    <message>
        <source>Program Flash</source>
        <translation>กำลังโปรแกรม Flash</translation>
    </message>
    <message>
        <source>Read Flash</source>
        <translation>กำลังอ่าน Flash</translation>
    </message>
    <message>
        <source>Verify Flash</source>
        <translation>กำลังตรวจสอบ Flash</translation>
    </message>
    <message>
        <source>Run</source>
        <translation>รันโปรแกรม</translation>
    </message>
    <message>
        <source>Selected Block Erase OK.</source>
        <translation>ลบ Block ที่เลือกเรียบร้อย</translation>
    </message>
    <message>
        <source>Selected Block Erase Error</source>
        <translation>ลบ Block ที่เลือกผิดพลาด</translation>
    </message>
    <message>
        <source>Block Blank OK</source>
        <translation>Block ที่เลือกว่างทั้งหมด</translation>
    </message>
    <message>
        <source>Full Chip Erase OK</source>
        <translation>ลบทั้งชิปเรียบร้อย</translation>
    </message>
    <message>
        <source>Full Chip Erase Error</source>
        <translation>ลบทั้งชิปผิดพลาด</translation>
    </message>
    <message>
        <source>Program Flash OK</source>
        <translation>โปรแกรม Flash เรียบร้อย</translation>
    </message>
    <message>
        <source>Read Flash OK</source>
        <translation>อ่าน Flash เรียบร้อย</translation>
    </message>
    <message>
        <source>Read Flash Error</source>
        <translation>อ่าน Flash ผิดพลาด</translation>
    </message>
    <message>
        <source>Verify Flash OK.</source>
        <translation>ตรวจสอบ Flash ถูกต้อง</translation>
    </message>
    <message>
        <source>Verify Flash Error</source>
        <translation>ตรวจสอบ Flash ผิดพลาด</translation>
    </message>
    <message>
        <source>Read Vector and Status Byte OK</source>
        <translation>อ่าน Vector และ Status Byte เรียบร้อย</translation>
    </message>
    <message>
        <source>Read Vector and Status Byte Error</source>
        <translation>อ่าน Vector และ Status Byte ผิดพลาด</translation>
    </message>
    <message>
        <source>Write Status Byte to 00H OK</source>
        <translation>เขียน Status Byte เป็น 00H เรียบร้อย</translation>
    </message>
    <message>
        <source>Write Status Byte Error</source>
        <translation>เขียน Status Byte ผิดพลาด</translation>
    </message>
    <message>
        <source>Write Security bit OK</source>
        <translation>เขียน Security bit เรียบร้อย</translation>
    </message>
    <message>
        <source>Write Security bit Error</source>
        <translation>เขียน Security bit ผิดพลาด</translation>
    </message>
    <message>
        <source>Read Security bit OK</source>
        <translation>อ่าน Security bit เรียบร้อย</translation>
    </message>
    <message>
        <source>Read Security bit Error</source>
        <translation>อ่าน Security bit ผิดพลาด</translation>
    </message>
    <message>
        <source>Block0 not Blank</source>
        <translation>Block0 ไม่ว่าง</translation>
    </message>
    <message>
        <source>Block1 not Blank</source>
        <translation>Block1 ไม่ว่าง</translation>
    </message>
    <message>
        <source>Block2 not Blank</source>
        <translation>Block2 ไม่ว่าง</translation>
    </message>
    <message>
        <source>Block3 not Blank</source>
        <translation>Block3 ไม่ว่าง</translation>
    </message>
    <message>
        <source>Block4 not Blank</source>
        <translation>Block4 ไม่ว่าง</translation>
    </message>
    <message>
        <source>Close</source>
        <translation>ปิด</translation>
    </message>
    <message>
        <source>Option</source>
        <translation>ตัวเลือก</translation>
    </message>
    <message>
        <source>Com Port</source>
        <translation>พอร์ต</translation>
    </message>
    <message>
        <source>Erase &amp;&amp; Blank</source>
        <translation>ลบ &amp;&amp; ตรวจว่าง</translation>
    </message>
    <message>
        <source>X&apos;TAL</source>
        <translation>X&apos;TAL</translation>
    </message>
    <message>
        <source>Block0    [0000H - 1FFFH]</source>
        <translation>Block0    [0000H - 1FFFH]</translation>
    </message>
    <message>
        <source>Block1    [2000H - 3FFFH]</source>
        <translation>Block1    [2000H - 3FFFH]</translation>
    </message>
    <message>
        <source>Block2    [4000H - 7FFFH]</source>
        <translation>Block2    [4000H - 7FFFH]</translation>
    </message>
    <message>
        <source>Block3    [8000H - BFFFH]</source>
        <translation>Block3    [8000H - BFFFH]</translation>
    </message>
    <message>
        <source>Block4    [C000H - FFFFH]</source>
        <translation>Block4    [C000H - FFFFH]</translation>
    </message>
    <message>
        <source>Erase</source>
        <translation>ลบ</translation>
    </message>
    <message>
        <source>Blank</source>
        <translation>ตรวจว่าง</translation>
    </message>
    <message>
        <source>Program</source>
        <translation>โปรแกรม</translation>
    </message>
    <message>
        <source>Verify</source>
        <translation>ตรวจสอบ</translation>
    </message>
    <message>
        <source>Read</source>
        <translation>อ่าน</translation>
    </message>
    <message>
        <source>Vector &amp;&amp; Status</source>
        <translation>Vector และ Status</translation>
    </message>
    <message>
        <source>Open Hex File</source>
        <translation>เปิดไฟล์ HEX</translation>
    </message>
    <message>
        <source>Boot Vector</source>
        <translation>Boot Vector</translation>
    </message>
    <message>
        <source>Status Byte</source>
        <translation>Status Byte</translation>
    </message>
    <message>
        <source>Security</source>
        <translation>ป้องกันการอ่าน</translation>
    </message>
    <message>
        <source>Lock bit1</source>
        <translation>Lock bit1</translation>
    </message>
    <message>
        <source>Lock bit2</source>
        <translation>Lock bit2</translation>
    </message>
    <message>
        <source>Lock bit3</source>
        <translation>Lock bit3</translation>
    </message>
    <message>
        <source>Write</source>
        <translation>เขียน</translation>
    </message>
    <message>
        <source>Full Chip Erase</source>
        <translation>ลบทั้งชิป</translation>
    </message>
    <message>
        <source>Status Byte 00</source>
        <translation>Status Byte 00</translation>
    </message>
    <message>
        <source>MHz</source>
        <translation>MHz</translation>
    </message>
    <message>
        <source>Auto</source>
        <translation>อัตโนมัติ</translation>
    </message>
    <message>
        <source>1. Load Hex File</source>
        <translation>1. โหลด HEX</translation>
    </message>
    <message>
        <source>2. Erase Block</source>
        <translation>2. ลบ Block</translation>
    </message>
    <message>
        <source>3. Program Flash</source>
        <translation>3. เขียน Flash</translation>
    </message>
    <message>
        <source>Tarvisp  FOR 6_12 CLOCK  CPU V3.0</source>
        <translation>Tarvisp  สำหรับ CPU 6_12 CLOCK  V3.0</translation>
    </message>
    <message>
        <source>&amp;About Tarvisp...</source>
        <translation>เกี่ยวกับ Tarvisp (&amp;A)...</translation>
    </message>
    <message>
        <source>The file &quot;%1&quot; is too large: a HEX file of at most %2 bytes can be loaded.
The same image fits when written with 16-byte records.</source>
        <translation>ไฟล์ &quot;%1&quot; ใหญ่เกินไป: โหลดไฟล์ HEX ได้ไม่เกิน %2 ไบต์
ถ้าเขียนไฟล์ใหม่ด้วย record ละ 16 ไบต์ ข้อมูลชุดเดียวกันจะโหลดได้</translation>
    </message>
    <message>
        <source>&amp;Terminal...</source>
        <translation>เทอร์มินัล (&amp;T)...</translation>
    </message>
    <message>
        <source>&amp;Cable...</source>
        <translation>สายเคเบิล (&amp;C)...</translation>
    </message>
    <message>
        <source>Program Flash: the chip refused %1-byte records; %2-byte records from %3H on</source>
        <translation>โปรแกรม Flash: ชิปไม่รับเรคคอร์ดขนาด %1 ไบต์ ส่งเรคคอร์ดขนาด %2 ไบต์ตั้งแต่ %3H</translation>
    </message>
</context>
<context>
    <name>CTerminalDlg</name>
    <message>
        <source>this port refuses %1 baud</source>
        <translation>พอร์ตนี้ไม่รับความเร็ว %1 บอด</translation>
    </message>
    <message>
        <source>The port is with the programmer. After %1 the terminal takes it.</source>
        <translation>พอร์ตยังอยู่กับโปรแกรมเมอร์ เทอร์มินัลจะรับพอร์ตต่อเมื่อกดปุ่ม %1</translation>
    </message>
    <message>
        <source>The terminal holds %1 (%2) at %3 baud.</source>
        <translation>เทอร์มินัลใช้พอร์ต %1 (%2) อยู่ ที่ความเร็ว %3 บอด</translation>
    </message>
    <message>
        <source>Cannot use %1 (%2): %3.</source>
        <translation>ใช้พอร์ต %1 (%2) ไม่ได้: %3</translation>
    </message>
    <message>
        <source>%1 (%2) is gone.</source>
        <translation>พอร์ต %1 (%2) หลุดการเชื่อมต่อ</translation>
    </message>
    <message>
        <source>%1 (%2) is gone: %3.</source>
        <translation>พอร์ต %1 (%2) หลุดการเชื่อมต่อ: %3</translation>
    </message>
    <message>
        <source>Terminal</source>
        <translation>เทอร์มินัล</translation>
    </message>
    <message>
        <source>&amp;Baud rate:</source>
        <translation>อัตราบอด (&amp;B):</translation>
    </message>
    <message>
        <source>C&amp;lear</source>
        <translation>ล้างหน้าจอ (&amp;L)</translation>
    </message>
    <message>
        <source>Type a line and press Enter to send it</source>
        <translation>พิมพ์ข้อความแล้วกด Enter เพื่อส่ง</translation>
    </message>
</context>
<context>
    <name>Hex</name>
    <message>
        <source>File not intel hex format
</source>
        <translation>ไฟล์ไม่ใช่รูปแบบ Intel HEX
</translation>
    </message>
    <message>
        <source>Check sum error</source>
        <translation>Checksum ไม่ถูกต้อง</translation>
    </message>
    <message>
        <source>Extended address record with a base other than 0</source>
        <translation>record แอดเดรสขยาย (extended address) มีค่าฐานไม่เป็น 0</translation>
    </message>
    <message>
        <source>Record after the end of file record</source>
        <translation>มี record อยู่หลัง record จบไฟล์ (end of file)</translation>
    </message>
    <message>
        <source>File too large</source>
        <translation>ไฟล์ใหญ่เกินไป</translation>
    </message>
    <message>
        <source>Record too long</source>
        <translation>record ยาวเกินไป</translation>
    </message>
    <message>
        <source>Record runs past FFFFH</source>
        <translation>record เลยแอดเดรส FFFFH</translation>
    </message>
    <message>
        <source>no such file</source>
        <translation>ไม่มีไฟล์นี้</translation>
    </message>
    <message>
        <source>a symbolic link to a file that does not exist</source>
        <translation>เป็น symbolic link ที่ชี้ไปยังไฟล์ที่ไม่มีอยู่</translation>
    </message>
    <message>
        <source>a symbolic-link loop (too many levels of symbolic links)</source>
        <translation>symbolic link วนเป็นลูป (ซ้อนกันหลายชั้นเกินไป)</translation>
    </message>
    <message>
        <source>permission denied</source>
        <translation>ไม่มีสิทธิ์เข้าถึง</translation>
    </message>
    <message>
        <source>a directory, not a regular file</source>
        <translation>เป็นไดเรกทอรี ไม่ใช่ไฟล์ธรรมดา</translation>
    </message>
    <message>
        <source>not a regular file</source>
        <translation>ไม่ใช่ไฟล์ธรรมดา</translation>
    </message>
    <message>
        <source>read error: %1</source>
        <translation>อ่านผิดพลาด: %1</translation>
    </message>
    <message>
        <source>a part of the path is not a directory</source>
        <translation>บางส่วนของพาธไม่ใช่ไดเรกทอรี</translation>
    </message>
    <message>
        <source>name too long</source>
        <translation>ชื่อยาวเกินไป</translation>
    </message>
    <message>
        <source>Records overlap with different data</source>
        <translation>record ทับแอดเดรสเดียวกันด้วยข้อมูลต่างกัน</translation>
    </message>
    <message>
        <source>the chip refuses: a security bit forbids writing (it answered %1); only a full chip erase (%2) clears the security bits</source>
        <translation>ชิปปฏิเสธ: security bit ห้ามการเขียน (ชิปตอบ %1) มีเพียงการลบทั้งชิป (%2) เท่านั้นที่ล้าง security bit ได้</translation>
    </message>
    <message>
        <source>the chip refuses: a security bit forbids reading (it answered %1); only a full chip erase (%2) clears the security bits</source>
        <translation>ชิปปฏิเสธ: security bit ห้ามการอ่าน (ชิปตอบ %1) มีเพียงการลบทั้งชิป (%2) เท่านั้นที่ล้าง security bit ได้</translation>
    </message>
    <message>
        <source>line %1: a record of %2 data bytes is longer than the boot loader takes (%3)</source>
        <translation>บรรทัด %1: record มีข้อมูล %2 ไบต์ ยาวเกินกว่าที่ boot loader รับได้ (%3 ไบต์)</translation>
    </message>
    <message>
        <source>line %1: a record of %2 data bytes at %3 runs past FFFFH, the top of the flash</source>
        <translation>บรรทัด %1: record ข้อมูล %2 ไบต์ที่แอดเดรส %3 เลย FFFFH ซึ่งเป็นแอดเดรสสุดท้ายของ Flash</translation>
    </message>
    <message>
        <source>line %1 overlaps line %2 at address %3 with different data</source>
        <translation>บรรทัด %1 เขียนทับบรรทัด %2 ที่แอดเดรส %3 ด้วยข้อมูลที่ต่างกัน</translation>
    </message>
</context>
<context>
    <name>QAbstractFileIconProvider</name>
    <message>
        <source>Folder</source>
        <comment>All other platforms</comment>
        <translation>โฟลเดอร์</translation>
    </message>
</context>
<context>
    <name>QFileDialog</name>
    <message>
        <source>Open</source>
        <translation>เปิด</translation>
    </message>
    <message>
        <source>&amp;Open</source>
        <translation>เปิด (&amp;O)</translation>
    </message>
    <message>
        <source>Look in:</source>
        <translation>ดูใน:</translation>
    </message>
    <message>
        <source>File &amp;name:</source>
        <translation>ชื่อไฟล์ (&amp;N):</translation>
    </message>
    <message>
        <source>Files of type:</source>
        <translation>ชนิดไฟล์:</translation>
    </message>
    <message>
        <source>Back</source>
        <translation>ย้อนกลับ</translation>
    </message>
    <message>
        <source>Forward</source>
        <translation>ไปข้างหน้า</translation>
    </message>
    <message>
        <source>Parent Directory</source>
        <translation>โฟลเดอร์แม่</translation>
    </message>
    <message>
        <source>Create New Folder</source>
        <translation>สร้างโฟลเดอร์ใหม่</translation>
    </message>
    <message>
        <source>List View</source>
        <translation>แสดงเป็นรายการ</translation>
    </message>
    <message>
        <source>Detail View</source>
        <translation>แสดงรายละเอียด</translation>
    </message>
    <message>
        <source>&amp;Rename</source>
        <translation>เปลี่ยนชื่อ (&amp;R)</translation>
    </message>
    <message>
        <source>&amp;Delete</source>
        <translation>ลบ (&amp;D)</translation>
    </message>
    <message>
        <source>Show &amp;hidden files</source>
        <translation>แสดงไฟล์ที่ซ่อนไว้ (&amp;H)</translation>
    </message>
    <message>
        <source>&amp;New Folder</source>
        <translation>โฟลเดอร์ใหม่ (&amp;N)</translation>
    </message>
    <message>
        <source>New Folder</source>
        <translation>โฟลเดอร์ใหม่</translation>
    </message>
    <message>
        <source>Delete</source>
        <translation>ลบ</translation>
    </message>
    <message>
        <source>Are you sure you want to delete &apos;%1&apos;?</source>
        <translation>ต้องการลบ &apos;%1&apos; ใช่หรือไม่?</translation>
    </message>
    <message>
        <source>Could not delete directory.</source>
        <translation>ลบโฟลเดอร์ไม่ได้</translation>
    </message>
    <message>
        <source>Recent Places</source>
        <translation>ที่เปิดล่าสุด</translation>
    </message>
</context>
<context>
    <name>QFileSystemModel</name>
    <message>
        <source>Type</source>
        <comment>All other platforms</comment>
        <translation>ชนิด</translation>
    </message>
    <message>
        <source>Name</source>
        <translation>ชื่อ</translation>
    </message>
    <message>
        <source>Size</source>
        <translation>ขนาด</translation>
    </message>
    <message>
        <source>Date Modified</source>
        <translation>วันที่แก้ไข</translation>
    </message>
    <message>
        <source>Computer</source>
        <translation>คอมพิวเตอร์</translation>
    </message>
</context>
<context>
    <name>QGnomeTheme</name>
    <message>
        <source>&amp;OK</source>
        <translation>ตกลง (&amp;O)</translation>
    </message>
    <message>
        <source>&amp;Cancel</source>
        <translation>ยกเลิก (&amp;C)</translation>
    </message>
</context>
<context>
    <name>QLineEdit</name>
    <message>
        <source>&amp;Undo</source>
        <translation>เลิกทำ (&amp;U)</translation>
    </message>
    <message>
        <source>&amp;Redo</source>
        <translation>ทำซ้ำ (&amp;R)</translation>
    </message>
    <message>
        <source>Cu&amp;t</source>
        <translation>ตัด (&amp;T)</translation>
    </message>
    <message>
        <source>&amp;Copy</source>
        <translation>คัดลอก (&amp;C)</translation>
    </message>
    <message>
        <source>&amp;Paste</source>
        <translation>วาง (&amp;P)</translation>
    </message>
    <message>
        <source>Delete</source>
        <translation>ลบ</translation>
    </message>
    <message>
        <source>Select All</source>
        <translation>เลือกทั้งหมด</translation>
    </message>
</context>
<context>
    <name>QPlatformTheme</name>
    <message>
        <source>OK</source>
        <translation>ตกลง</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>ยกเลิก</translation>
    </message>
    <message>
        <source>&amp;Yes</source>
        <translation>ใช่ (&amp;Y)</translation>
    </message>
    <message>
        <source>&amp;No</source>
        <translation>ไม่ใช่ (&amp;N)</translation>
    </message>
</context>
<context>
    <name>QScrollBar</name>
    <message>
        <source>Scroll here</source>
        <translation>เลื่อนมาที่นี่</translation>
    </message>
    <message>
        <source>Left edge</source>
        <translation>ขอบซ้าย</translation>
    </message>
    <message>
        <source>Top</source>
        <translation>บนสุด</translation>
    </message>
    <message>
        <source>Right edge</source>
        <translation>ขอบขวา</translation>
    </message>
    <message>
        <source>Bottom</source>
        <translation>ล่างสุด</translation>
    </message>
    <message>
        <source>Page left</source>
        <translation>ไปทางซ้ายหนึ่งหน้า</translation>
    </message>
    <message>
        <source>Page up</source>
        <translation>ขึ้นหนึ่งหน้า</translation>
    </message>
    <message>
        <source>Page right</source>
        <translation>ไปทางขวาหนึ่งหน้า</translation>
    </message>
    <message>
        <source>Page down</source>
        <translation>ลงหนึ่งหน้า</translation>
    </message>
    <message>
        <source>Scroll left</source>
        <translation>เลื่อนไปทางซ้าย</translation>
    </message>
    <message>
        <source>Scroll up</source>
        <translation>เลื่อนขึ้น</translation>
    </message>
    <message>
        <source>Scroll right</source>
        <translation>เลื่อนไปทางขวา</translation>
    </message>
    <message>
        <source>Scroll down</source>
        <translation>เลื่อนลง</translation>
    </message>
</context>
</TS>
