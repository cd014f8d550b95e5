@echo off
rem Twinex duplicate bulletin check, for the Windows Task Scheduler or the host's own event
rem list. Change C:\BBS to the host's directory, and C:\twinex-2.13-win64 to the folder of
rem twinex.exe (the folder the ZIP holds, here unpacked into C:\).
rem Every 15 minutes, as the user that owns the host's files:
rem   schtasks /Create /TN Twinex /SC MINUTE /MO 15 /TR "C:\twinex-2.13-win64\examples\twinex.bat"
rem When MSG_FILE names a drive that is not this machine's, say which folder it is:
rem   set TWINEX_DRIVE_C=D:\BBSROOT
rem The exit status is twinex's: 0 done, 1 a file could not be read while starting, 2 a
rem failure during the scan (see ERROR.LOG), 3 stopped, 64 a bad word on the command line, 75
rem another run still held the directory (nothing done; the next run does the work).

rem The directory is tested before the cd, not by a || after it: Wine's command processor takes
rem a cd that worked for one that failed there.
if not exist "C:\BBS\" exit /b 1
cd /d C:\BBS
"C:\twinex-2.13-win64\twinex.exe" /V >>twinex.log 2>&1
exit /b %ERRORLEVEL%
