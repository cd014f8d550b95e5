@echo off
rem Twinex duplicate bulletin check, for the Windows Task Scheduler or the host's own event
rem list. Change C:\BBS to the host's directory and C:\Twinex to the folder of twinex.exe.
rem Every 15 minutes, as the user that owns the host's files:
rem   schtasks /Create /TN Twinex /SC MINUTE /MO 15 /TR "C:\Twinex\examples\twinex.bat"
rem When MSG_FILE names a drive that is not this machine's, say which folder it is:
rem   set TWINEX_DRIVE_C=D:\BBSROOT
rem The exit status is twinex's: 0 done, 1 a file could not be read while starting, 2 a
rem failure during the scan (see ERROR.LOG), 3 stopped, 64 a bad word on the command line.

cd /d C:\BBS || exit /b 1
"C:\Twinex\twinex.exe" /V >>twinex.log 2>&1
exit /b %ERRORLEVEL%
