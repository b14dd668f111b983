# ---------------------------------------------------------------------------------------------
# Downloads: room on the disks, an archive received in resumable attempts and resumed by a later
# run, its progress. Uses the frame, private files (Get-ErrorText, Write-Private,
# ConvertFrom-JsonText) and enrollment (Test-NoResponse).

# How long a download waits: for the answer to each request, for each read of its body, and for
# all its attempts in one run. A transfer that keeps bringing bytes is not cut short before that
# last limit, so that a slow link can finish a large archive.
$downloadAnswerSeconds = 600
$downloadStallSeconds = 60
$downloadRunHours = 4
# Validators that may make a range request conditional: a strong entity tag, and a date in the
# one format that HTTP sends today.
$strongTagPattern = '^"[\x21\x23-\x7E]*"\z'
$httpDatePattern = '^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT\z'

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
# the tenths already shown, and a resumed one goes on from the tenth where the earlier run was.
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

# What a kept record must hold as its validator: its text goes into a request header.
function Test-RangeValidator {
    param([AllowNull()]$Text)
    return ($Text -is [string] -and $Text.Length -le 200 -and ($Text -cmatch $strongTagPattern -or $Text -cmatch $httpDatePattern))
}

# The validator of an answer, for resuming its body later: its entity tag when that is strong;
# without any tag, its modification date when the answer's own date is at least a minute later,
# which makes the date strong. A weak tag, or a date that the file may have changed within,
# gives none.
function Get-RangeValidator {
    param($Response)
    $tag = [string]$Response.Headers['ETag']
    if (-not [string]::IsNullOrEmpty($tag)) {
        if ($tag.Length -le 200 -and $tag -cmatch $strongTagPattern) {
            return $tag
        }
        return $null
    }
    $modified = [string]$Response.Headers['Last-Modified']
    $sent = [string]$Response.Headers['Date']
    if ($modified -cnotmatch $httpDatePattern -or $sent -cnotmatch $httpDatePattern) {
        return $null
    }
    $culture = [System.Globalization.CultureInfo]::InvariantCulture
    $style = [System.Globalization.DateTimeStyles]::AdjustToUniversal
    $modifiedAt = [DateTime]::MinValue
    $sentAt = [DateTime]::MinValue
    if ([DateTime]::TryParseExact($modified, 'r', $culture, $style, [ref]$modifiedAt) -and
        [DateTime]::TryParseExact($sent, 'r', $culture, $style, [ref]$sentAt) -and ($sentAt - $modifiedAt).TotalSeconds -ge 60) {
        return $modified
    }
    return $null
}

# The record beside a kept part: the catalog URL, the validator of the answer that brought the
# part, and that answer's whole length.
function Get-PartialRecordText {
    param([hashtable]$Transfer)
    return (ConvertTo-Json -InputObject ([ordered]@{ url = $Transfer.Url; validator = $Transfer.Validator; length = $Transfer.Total }) -Compress)
}

# The part and its record, or the record alone.
function Remove-PartialFiles {
    param([string]$Path, [switch]$RecordOnly)
    $files = @(($Path + '.json'))
    if (-not $RecordOnly) {
        $files += $Path
    }
    foreach ($file in $files) {
        if (Test-Path -LiteralPath $file) {
            Remove-Item -LiteralPath $file -Force
        }
    }
}

# What an earlier run kept of this archive, believed only for a resumption, only from the same
# URL, and only as far as its record holds together: otherwise it goes, and so does anything
# kept of another archive of the kind. The digest decides on the whole file in the end.
function Restore-PartialTransfer {
    param([hashtable]$Transfer, [string]$Path)
    $name = [System.IO.Path]::GetFileName($Path)
    foreach ($other in @(Get-ChildItem -LiteralPath ([System.IO.Path]::GetDirectoryName($Path)) -File -Force |
            Where-Object { ($_.Name -like '*.partial' -or $_.Name -like '*.partial.json') -and $_.Name -ne $name -and $_.Name -ne ($name + '.json') })) {
        Remove-Item -LiteralPath $other.FullName -Force
    }
    $record = $null
    $part = New-Object System.IO.FileInfo($Path)
    $recordFile = New-Object System.IO.FileInfo($Path + '.json')
    if ($part.Exists -and $recordFile.Exists -and $recordFile.Length -le 4096) {
        $record = ConvertFrom-JsonText ([System.IO.File]::ReadAllText($recordFile.FullName))
    }
    if ($record -is [System.Management.Automation.PSCustomObject] -and $null -ne $record.PSObject.Properties['url'] -and
        $null -ne $record.PSObject.Properties['validator'] -and $null -ne $record.PSObject.Properties['length'] -and
        $record.url -is [string] -and $record.url -ceq $Transfer.Url -and (Test-RangeValidator $record.validator) -and
        ($record.length -is [int] -or $record.length -is [long]) -and $part.Length -gt 0 -and $part.Length -le $record.length) {
        $Transfer.Received = $part.Length
        $Transfer.Total = [long]$record.length
        $Transfer.Validator = [string]$record.validator
        $Transfer.Record = Get-PartialRecordText $Transfer
        $Transfer.Kept = $true
        $Transfer.Shown = [int][Math]::Floor($Transfer.Received * 10 / $Transfer.Total)
        return
    }
    Remove-PartialFiles $Path
}

# A read or an answer that did not come in time.
function Test-TimedOut {
    param([System.Exception]$Exception)
    while ($null -ne $Exception) {
        if ($Exception -is [System.TimeoutException] -or
            ($Exception -is [System.Net.WebException] -and $Exception.Status -eq [System.Net.WebExceptionStatus]::Timeout) -or
            ($Exception -is [System.Net.Sockets.SocketException] -and $Exception.SocketErrorCode -eq [System.Net.Sockets.SocketError]::TimedOut)) {
            return $true
        }
        $Exception = $Exception.InnerException
    }
    return $false
}

# One request for the rest of an archive: from the bytes already in the file when the server
# honours the range (on the condition that the file is the one they came from, where a validator
# says so), else from the start. The answer has ten minutes to begin, each read of its body a
# minute; the body as a whole takes what it takes. True once the archive is complete; false
# with the cause in Transfer.Fault when the link failed and another attempt may succeed, or with
# Transfer.Expired at the run's limit; any other failure (an HTTP error, a full disk, no room)
# is thrown.
function Receive-ArchivePart {
    param([string]$Url, [string]$Path, [string]$Title, [hashtable]$Transfer)
    $request = [System.Net.WebRequest]::Create($Url)
    if ($request -isnot [System.Net.HttpWebRequest]) {
        throw 'The payload catalog URL is not an HTTP URL.'
    }
    $request.Method = 'GET'
    $request.UserAgent = 'Brindlecove-Setup/' + $setupVersion
    $request.Timeout = $downloadAnswerSeconds * 1000
    $request.ReadWriteTimeout = $downloadStallSeconds * 1000
    if ($Transfer.Received -gt 0) {
        $request.AddRange([long]$Transfer.Received)
        if ($null -ne $Transfer.Validator) {
            # Not one of the headers that HttpWebRequest keeps to its own properties.
            $request.Headers.Add('If-Range', $Transfer.Validator)
        }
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
            # A part under another entity tag than the one asked for is of another file.
            $tag = [string]$response.Headers['ETag']
            $otherTag = (([string]$Transfer.Validator).StartsWith('"') -and $tag -ne '' -and $tag -cne $Transfer.Validator)
            $range = [string]$response.Headers['Content-Range']
            if ($otherTag -or $range -notmatch '^bytes (\d+)-(\d+)/(\d+|\*)$' -or [long]$Matches[1] -ne $Transfer.Received) {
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
            if ($Transfer.Kept) {
                Write-Log 'Resuming the download where an earlier run stopped.'
            }
        } else {
            if ($Transfer.Kept) {
                Write-Log 'The server sent the whole archive: the part kept from an earlier run is not used.'
                $Transfer.Shown = 0
            }
            $Transfer.Validator = Get-RangeValidator $response
        }
        $Transfer.Kept = $false
        $Transfer.Received = $start
        $Transfer.Total = $total
        # The record goes before the part changes and comes back with its first new bytes: a run
        # ended at any moment leaves a record that holds for the part, or none.
        $record = $null
        if ($null -ne $Transfer.Validator -and $total -gt 0) {
            $record = Get-PartialRecordText $Transfer
        }
        if ($null -ne $Transfer.Record -and $Transfer.Record -cne $record) {
            Remove-PartialFiles $Path -RecordOnly
            $Transfer.Record = $null
        }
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
                if ($Transfer.Clock.Elapsed.TotalHours -ge $downloadRunHours) {
                    $file.Flush()
                    $Transfer.Expired = $true
                    return $false
                }
                try {
                    $count = $stream.Read($buffer, 0, $buffer.Length)
                } catch {
                    $failure = Get-CallFailure $_.Exception
                    if (Test-TimedOut $failure) {
                        $failure = New-Object System.TimeoutException(('No data arrived for ' + $downloadStallSeconds + ' seconds.'))
                    }
                    $Transfer.Fault = $failure
                    $file.Flush()
                    return $false
                }
                if ($count -le 0) {
                    break
                }
                $file.Write($buffer, 0, $count)
                $Transfer.Received += $count
                if ($null -ne $record -and $Transfer.Record -cne $record) {
                    $file.Flush()
                    Write-Private ($Path + '.json') $record
                    $Transfer.Record = $record
                }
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

# Downloads an archive into the file, resuming what an earlier run kept of it: up to three
# attempts, each resuming where the last broke off, with short pauses between them, within the
# run's limit. A run that fails keeps what arrived where the server gave a validator for it,
# whatever the failure, since none of them says that those bytes are wrong (the digest would);
# without a validator it deletes it.
function Receive-Archive {
    param([string]$Url, [string]$Path, [string]$Title)
    $attempts = 3
    # A monotonic clock: a change of the system time does not move it.
    $transfer = @{ Url = $Url; Received = [long]0; Total = [long]-1; Shown = 0; RoomChecked = $false; Fault = $null
        Expired = $false; Validator = $null; Record = $null; Kept = $false; Clock = [System.Diagnostics.Stopwatch]::StartNew() }
    Restore-PartialTransfer $transfer $Path
    try {
        for ($attempt = 1; $true; $attempt++) {
            $transfer.Fault = $null
            if (Receive-ArchivePart $Url $Path $Title $transfer) {
                return
            }
            if ($transfer.Expired) {
                $failure = 'The download of ' + $Title + ' did not finish within ' + $downloadRunHours + ' hours.'
                break
            }
            $reason = Get-ErrorText (New-Object System.Management.Automation.ErrorRecord($transfer.Fault, 'DownloadFailed', 'ConnectionError', $null))
            if ($attempt -ge $attempts) {
                $count = [string]$attempt + ' attempts'
                if ($attempt -eq 1) {
                    $count = '1 attempt'
                }
                $failure = 'The download of ' + $Title + ' failed after ' + $count + ': ' + $reason
                break
            }
            Write-Log ('Download attempt ' + $attempt + ' of ' + $attempts + ' failed: ' + $reason)
            Start-Sleep -Milliseconds (2000 * $attempt)
        }
        throw $failure
    } catch {
        $failure = Get-CallFailure $_.Exception
        if ($null -ne $transfer.Record -and $transfer.Received -gt 0) {
            Write-Log 'Kept the part downloaded so far; the next run resumes the download.'
        } else {
            try {
                Remove-PartialFiles $Path
            } catch {
            }
        }
        throw $failure
    }
}
