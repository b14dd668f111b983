# ---------------------------------------------------------------------------------------------
# The installation's folders against what others left in them: a data folder that someone else
# made is moved aside before anything in it is read; the rest of the data folders is secured,
# and every tree is deleted, by the setup executable's walks, which never follow a link (Windows
# PowerShell 5.1's Remove-Item -Recurse walks into a junction and deletes what it leads to).
# Uses the frame, private files (Get-ErrorText).

$trustedOwners = @('SY', 'BA', 'S-1-5-18', 'S-1-5-32-544')

# What the access rights of an SDDL entry allow, as a mask: hexadecimal, or two-letter codes.
function Get-SddlRightsMask {
    param([string]$Rights)
    if ($Rights -match '^0[xX]([0-9A-Fa-f]+)\z') {
        return [Convert]::ToInt64($Matches[1], 16)
    }
    $codes = @{
        GA = 0x10000000; GX = 0x20000000; GW = 0x40000000; GR = [long]2147483648
        SD = 0x10000; RC = 0x20000; WD = 0x40000; WO = 0x80000
        FA = 0x1F01FF; FR = 0x120089; FW = 0x120116; FX = 0x1200A0
        CC = 0x1; DC = 0x2; LC = 0x4; SW = 0x8; RP = 0x10; WP = 0x20; DT = 0x40; LO = 0x80; CR = 0x100
    }
    $mask = [long]0
    for ($i = 0; $i -lt $Rights.Length; $i += 2) {
        $code = $Rights.Substring($i, [Math]::Min(2, $Rights.Length - $i))
        if (-not $codes.ContainsKey($code)) {
            # Unknown: counted as every right.
            return [long]4294967295
        }
        $mask = $mask -bor $codes[$code]
    }
    return $mask
}

# True when the folder is not the product's: someone but LocalSystem and Administrators owns it,
# or it lets someone else add or change what it holds (an administrator's folder under
# ProgramData passes on ProgramData's access, which lets users add files). Reading, listing and
# traversing are no change; a creator-owner entry applies to whoever creates inside.
function Test-ForeignFolder {
    param([string]$Path)
    try {
        $sddl = (Get-Acl -LiteralPath $Path).GetSecurityDescriptorSddlForm('Owner, Access')
    } catch {
        # Its owner keeps even administrators from reading its access list.
        if ($_.Exception -is [System.UnauthorizedAccessException] -or
            $_.CategoryInfo.Category -eq [System.Management.Automation.ErrorCategory]::PermissionDenied) {
            return $true
        }
        throw
    }
    if ($sddl -notmatch '^O:(S(?:-[0-9]+)+|[A-Z]{2})' -or $trustedOwners -notcontains $Matches[1]) {
        return $true
    }
    # The access list is what follows D: up to a group or audit part, if any, outside the entries.
    if ($sddl -notmatch 'D:[A-Z]*((?:\([^)]*\))*)') {
        return $true
    }
    foreach ($entry in [regex]::Matches($Matches[1], '\(([^)]*)\)')) {
        $fields = @($entry.Groups[1].Value.Split([char]';'))
        if (@($fields).Count -ne 6) {
            return $true
        }
        if ($fields[0] -eq 'D' -or $trustedOwners -contains $fields[5] -or $fields[5] -eq 'CO' -or $fields[5] -eq 'CG') {
            continue
        }
        # Beyond read, list, traverse, read attributes, read control, synchronize, generic read
        # and execute (0xA01200A9).
        if ($fields[0] -ne 'A' -or ((Get-SddlRightsMask $fields[2]) -band (-bnot [long]2685534377)) -ne 0) {
            return $true
        }
    }
    return $false
}

# A folder that is not the product's goes aside, out of the installation's folders, before
# anything in it is read: its owner keeps it as it was, and nothing in it is ever used.
function Move-ForeignFolder {
    param([string]$Path)
    if (-not (Test-Path -LiteralPath $Path -PathType Container) -or -not (Test-ForeignFolder $Path)) {
        return
    }
    $relative = $Path.Substring($env:ProgramData.Length).Trim([char]'\', [char]'/')
    $aside = Join-Path $env:ProgramData (($relative -replace '[\\/]', '-') + '.moved-' + [Guid]::NewGuid().ToString('N'))
    try {
        Move-Item -LiteralPath $Path -Destination $aside
    } catch {
        throw ('The folder ' + $Path + ' was not made by this setup and cannot be moved aside: ' + (Get-ErrorText $_))
    }
    Write-Log ('The folder ' + $Path + ' was not made by this setup: moved it aside to ' + $aside + '; nothing in it is used.')
}

function Get-SetupExecutable {
    $setupExe = $env:BRINDLECOVE_SETUP_EXE
    if ([string]::IsNullOrEmpty($setupExe)) {
        throw 'The path of the setup executable is not known.'
    }
    return $setupExe
}

# Runs one of the setup executable's folder walks; its failure, as it states it, is thrown.
function Invoke-FolderWalk {
    param([string[]]$Arguments)
    $setupExe = Get-SetupExecutable
    $all = @('--console') + $Arguments
    $lines = New-Object 'System.Collections.Generic.List[string]'
    # Standard error lines are error records in Windows PowerShell 5.1: only the exit code counts.
    $previousPreference = $ErrorActionPreference
    $ErrorActionPreference = 'Continue'
    $PSNativeCommandUseErrorActionPreference = $false
    try {
        $global:LASTEXITCODE = 0
        & $setupExe @all 2>&1 | ForEach-Object { $lines.Add([string]$_) }
        $exitCode = $LASTEXITCODE
    } finally {
        $ErrorActionPreference = $previousPreference
    }
    $failure = 'A required operation failed (exit ' + $exitCode + ').'
    foreach ($line in $lines) {
        if ($line.StartsWith('Setup failed: ', [System.StringComparison]::Ordinal)) {
            $failure = $line.Substring(14)
        } else {
            Write-Log $line
        }
    }
    if ($exitCode -ne 0) {
        throw $failure
    }
}

# A walk that meets something in use (a scanner's handle, 32 and 33; a running program, 5) is
# tried again, backing off, for up to 10 seconds, counted in the pauses taken and on the clock.
function Invoke-FolderWalkWithin {
    param([string[]]$Arguments, [string]$Verb, [string]$Path)
    $limit = 10000
    $deadline = [DateTime]::UtcNow.AddMilliseconds($limit)
    $pause = 100
    $slept = 0
    while ($true) {
        try {
            Invoke-FolderWalk $Arguments
            return
        } catch {
            $reason = Get-ErrorText $_
            if ($reason -notmatch '\(os error (5|32|33)\)\z') {
                throw ('Could not ' + $Verb + ' ' + $Path + ': ' + $reason)
            }
            if ($slept -ge $limit -or [DateTime]::UtcNow -ge $deadline) {
                throw ('Could not ' + $Verb + ' ' + $Path + '; something in it stayed in use for 10 seconds: ' + $reason)
            }
        }
        Start-Sleep -Milliseconds $pause
        $slept += $pause
        $pause = [Math]::Min($pause * 2, 2000)
    }
}

# Deletes the folder and everything in it, never following a link; the plain files directly in
# it that -Keep names stay, and with them the folder. A folder that is not there is no error.
function Remove-Tree {
    param([string]$Path, [string[]]$Keep = @())
    $arguments = @('--remove-tree', $Path)
    foreach ($name in $Keep) {
        $arguments += @('--keep', $name)
    }
    Invoke-FolderWalkWithin $arguments 'delete' $Path
}

# Whatever in the folder anyone but LocalSystem and Administrators owns or may change gets the
# owner Administrators and the folder's protection; links in it, and files that also have another
# name, are removed.
function Protect-Tree {
    param([string]$Path)
    Invoke-FolderWalkWithin @('--secure-tree', $Path) 'protect' $Path
}
