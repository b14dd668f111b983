# ---------------------------------------------------------------------------------------------
# Downloads: room on the disks, an archive received in resumable attempts, its progress. Uses
# the frame, private files (Get-ErrorText) and enrollment (Test-NoResponse).

# The exception behind a .NET call's error: PowerShell wraps it ("Exception calling ...").
function Get-CallFailure {
    param([System.Exception]$Exception)
    if ($Exception -is [System.Management.Automation.MethodInvocationException] -and $null -ne $Exception.InnerException) {
        return $Exception.InnerException
    }
    return $Exception
}

# Whole megabytes: the space needed rounded up, the space free rounded down.
function Format-Megabytes {
    param([long]$Bytes, [switch]$Up)
    if ($Up) {
        return ([string][long][Math]::Ceiling($Bytes / 1048576) + ' MB')
    }
    return ([string][long][Math]::Floor($Bytes / 1048576) + ' MB')
}

# Free bytes on the volume with the given root ("C:\"), or $null where Windows does not say: a
# check that cannot be made does not hold up the installation.
function Get-FreeSpace {
    param([string]$Root)
    $device = $Root.TrimEnd('\')
    try {
        $disk = @(Get-CimInstance -ClassName Win32_LogicalDisk -Filter ("DeviceID='" + $device.Replace('\', '\\').Replace("'", "\'") + "'"))
    } catch {
        return $null
    }
    if (@($disk).Count -ne 1 -or $null -eq $disk[0].FreeSpace) {
        return $null
    }
    return [long]$disk[0].FreeSpace
}

# Before the first byte of an archive is written: room on the data volume for the archive and
# its extraction, and on the program volume for the version folder. The vendors' archives unpack
# to about three times their size, and the version folder holds about as much again.
function Assert-PayloadRoom {
    param([long]$ArchiveBytes, [string]$Title)
    $unpacked = 3 * $ArchiveBytes
    $needs = [ordered]@{}
    foreach ($need in @(@($dataDir, ($ArchiveBytes + $unpacked)), @($programDir, $unpacked))) {
        $root = [System.IO.Path]::GetPathRoot([System.IO.Path]::GetFullPath([string]$need[0]))
        $key = $root.ToUpperInvariant()
        if ($needs.Contains($key)) {
            $needs[$key].Bytes += [long]$need[1]
        } else {
            $needs[$key] = @{ Root = $root; Bytes = [long]$need[1] }
        }
    }
    foreach ($volume in $needs.Values) {
        $free = Get-FreeSpace $volume.Root
        if ($null -ne $free -and $free -lt $volume.Bytes) {
            throw ('Not enough free space on ' + $volume.Root + ' to download and install ' + $Title + ': ' +
                (Format-Megabytes $volume.Bytes -Up) + ' needed, ' + (Format-Megabytes $free) + ' free.')
        }
    }
}

# A line at each further tenth of an archive of some size; a restarted download does not repeat
# the tenths already shown.
function Write-DownloadProgress {
    param([hashtable]$Transfer)
    $total = $Transfer.Total
    if ($total -lt 10 * 1048576) {
        return
    }
    while ($Transfer.Shown -lt 10 -and $Transfer.Received * 10 -ge $total * ($Transfer.Shown + 1)) {
        $Transfer.Shown++
        Write-Log ('Downloaded ' + [string][long][Math]::Floor($total * $Transfer.Shown / 10 / 1048576) + ' of ' +
            [string][long][Math]::Floor($total / 1048576) + ' MB')
    }
}

# One request for the rest of an archive: from the bytes already in the file when the server
# honours the range, else from the start. True once the archive is complete; false with the
# cause in Transfer.Fault when the link failed and another attempt may succeed; any other
# failure (an HTTP error, a full disk, no room) is thrown.
function Receive-ArchivePart {
    param([string]$Url, [string]$Path, [string]$Title, [hashtable]$Transfer)
    $request = [System.Net.WebRequest]::Create($Url)
    if ($request -isnot [System.Net.HttpWebRequest]) {
        throw 'The payload catalog URL is not an HTTP URL.'
    }
    $remaining = [int][Math]::Max(1000, $Transfer.LimitSeconds * 1000 - $Transfer.Clock.Elapsed.TotalMilliseconds)
    $request.Method = 'GET'
    $request.UserAgent = 'Brindlecove-Setup/' + $setupVersion
    $request.Timeout = $remaining
    # A link silent for a minute is dead: the next attempt takes over.
    $request.ReadWriteTimeout = [Math]::Min($remaining, 60000)
    if ($Transfer.Received -gt 0) {
        $request.AddRange([long]$Transfer.Received)
    }
    try {
        $response = $request.GetResponse()
    } catch {
        $failure = Get-CallFailure $_.Exception
        $webError = $failure
        while ($null -ne $webError -and $webError -isnot [System.Net.WebException]) {
            $webError = $webError.InnerException
        }
        if ($null -ne $webError -and $null -ne $webError.Response) {
            $status = [int]$webError.Response.StatusCode
            $webError.Response.Close()
            # A server error may pass; a range beyond what the server has means starting over.
            if ($status -ge 500 -or ($status -eq 416 -and $Transfer.Received -gt 0)) {
                if ($status -eq 416) {
                    $Transfer.Received = [long]0
                }
                $Transfer.Fault = $webError
                return $false
            }
            throw $webError
        }
        if (Test-NoResponse $failure) {
            $Transfer.Fault = $failure
            return $false
        }
        throw $failure
    }
    try {
        $start = [long]0
        $total = [long]$response.ContentLength
        if ([int]$response.StatusCode -eq 206) {
            $range = [string]$response.Headers['Content-Range']
            if ($range -notmatch '^bytes (\d+)-(\d+)/(\d+|\*)$' -or [long]$Matches[1] -ne $Transfer.Received) {
                $Transfer.Received = [long]0
                $Transfer.Fault = New-Object System.IO.InvalidDataException('The server sent another part of the archive than the one asked for.')
                return $false
            }
            $start = $Transfer.Received
            if ($Matches[3] -ne '*') {
                $total = [long]$Matches[3]
            } elseif ($total -ge 0) {
                $total = $start + $total
            }
        }
        $Transfer.Received = $start
        $Transfer.Total = $total
        if (-not $Transfer.RoomChecked) {
            # Without a length (a chunked answer) there is nothing to check against.
            if ($total -ge 0) {
                Assert-PayloadRoom $total $Title
            }
            $Transfer.RoomChecked = $true
        }
        $stream = $response.GetResponseStream()
        $file = [System.IO.File]::Open($Path, [System.IO.FileMode]::OpenOrCreate, [System.IO.FileAccess]::Write, [System.IO.FileShare]::None)
        try {
            $file.SetLength($start)
            $file.Position = $start
            $buffer = New-Object byte[] 65536
            while ($true) {
                if ($Transfer.Clock.Elapsed.TotalSeconds -ge $Transfer.LimitSeconds) {
                    throw ('The download of ' + $Title + ' did not finish within 10 minutes.')
                }
                try {
                    $count = $stream.Read($buffer, 0, $buffer.Length)
                } catch {
                    $Transfer.Fault = Get-CallFailure $_.Exception
                    $file.Flush()
                    return $false
                }
                if ($count -le 0) {
                    break
                }
                $file.Write($buffer, 0, $count)
                $Transfer.Received += $count
                Write-DownloadProgress $Transfer
            }
            $file.Flush()
        } finally {
            $file.Dispose()
        }
        if ($total -ge 0 -and $Transfer.Received -lt $total) {
            $Transfer.Fault = New-Object System.IO.IOException(('The connection closed after ' + $Transfer.Received + ' of ' + $total + ' bytes.'))
            return $false
        }
        return $true
    } finally {
        $response.Close()
    }
}

# Downloads an archive into the file: up to three attempts, each resuming where the last broke
# off, with short pauses between them, all within ten minutes.
function Receive-Archive {
    param([string]$Url, [string]$Path, [string]$Title)
    $attempts = 3
    # A monotonic clock: a change of the system time does not move it.
    $transfer = @{ Received = [long]0; Total = [long]-1; Shown = 0; RoomChecked = $false; Fault = $null
        Clock = [System.Diagnostics.Stopwatch]::StartNew(); LimitSeconds = 600 }
    for ($attempt = 1; $true; $attempt++) {
        $transfer.Fault = $null
        try {
            if (Receive-ArchivePart $Url $Path $Title $transfer) {
                return
            }
        } catch {
            throw (Get-CallFailure $_.Exception)
        }
        $reason = Get-ErrorText (New-Object System.Management.Automation.ErrorRecord($transfer.Fault, 'DownloadFailed', 'ConnectionError', $null))
        if ($attempt -ge $attempts -or $transfer.Clock.Elapsed.TotalSeconds -ge $transfer.LimitSeconds) {
            $count = [string]$attempt + ' attempts'
            if ($attempt -eq 1) {
                $count = '1 attempt'
            }
            throw ('The download of ' + $Title + ' failed after ' + $count + ': ' + $reason)
        }
        Write-Log ('Download attempt ' + $attempt + ' of ' + $attempts + ' failed: ' + $reason)
        # Counted in pauses as well as on the clock, ending with whichever is spent first.
        $pause = 2000 * $attempt
        $slept = 0
        while ($slept -lt $pause -and $transfer.Clock.Elapsed.TotalSeconds -lt $transfer.LimitSeconds) {
            Start-Sleep -Milliseconds 500
            $slept += 500
        }
    }
}
