# ---------------------------------------------------------------------------------------------
# Private files and the saved state: paths without reparse points, protected directories, files
# written whole, checked program calls, JSON, the state, the lock wait and the watchdog's log.
# Uses the frame, services and processes (Invoke-FileStep) and folders (Move-ForeignFolder).

function Assert-NoReparsePoint {
    param([string]$Path)
    $current = $Path
    while (-not [string]::IsNullOrEmpty($current)) {
        # DirectoryInfo reads the element itself without following it, hidden or not; -1 means
        # it does not exist.
        $attributes = [int](New-Object System.IO.DirectoryInfo($current)).Attributes
        if ($attributes -ne -1 -and ($attributes -band [int][System.IO.FileAttributes]::ReparsePoint) -ne 0) {
            throw 'Setup paths must not contain junctions or symbolic links.'
        }
        $parent = [System.IO.Path]::GetDirectoryName($current)
        if ([string]::IsNullOrEmpty($parent) -or $parent -eq $current) {
            break
        }
        $current = $parent
    }
}

# A folder that is not the product's is first moved aside (Move-ForeignFolder): changing its
# owner and access would leave in it whatever its owner put there.
function Protect-Directory {
    param([string]$Path)
    Assert-NoReparsePoint $Path
    Move-ForeignFolder $Path
    New-Item -ItemType Directory -Path $Path -Force | Out-Null
    $acl = Get-Acl -LiteralPath $Path
    $acl.SetSecurityDescriptorSddlForm('O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)', 'Owner, Access')
    Set-Acl -LiteralPath $Path -AclObject $acl
}

# Puts the replacement in the target's place with ReplaceFile, which keeps the old text under
# the backup name until the new one has the target's name: Move-Item -Force deletes the target
# first, and a power cut between the two would leave no file. ReplaceFile is reached through
# FileInfo's method, an instance member that a test bench can extend to fail as Windows fails;
# the script itself has no switch for it. A failure is reported with the old text back at the
# target, wherever ReplaceFile had left it, and no backup; the replacement is the caller's.
function Invoke-FileReplace {
    param([string]$Replacement, [string]$Target, [string]$Backup)
    try {
        $null = (New-Object System.IO.FileInfo($Replacement)).Replace($Target, $Backup)
    } catch {
        $failure = $_
        # 1177: the target already carries the backup name.
        if (-not [System.IO.File]::Exists($Target) -and [System.IO.File]::Exists($Backup)) {
            try {
                [System.IO.File]::Move($Backup, $Target)
            } catch {
            }
        }
        throw $failure
    }
    try {
        [System.IO.File]::Delete($Backup)
    } catch {
    }
}

function Write-Private {
    param([string]$Path, [AllowEmptyString()][string]$Text)
    $temporary = $Path + '.' + [Guid]::NewGuid().ToString('N') + '.new'
    try {
        $bytes = (New-Object System.Text.UTF8Encoding($false)).GetBytes($Text)
        $stream = [System.IO.File]::Open($temporary, [System.IO.FileMode]::CreateNew, [System.IO.FileAccess]::Write, [System.IO.FileShare]::None)
        try {
            $stream.Write($bytes, 0, $bytes.Length)
            # NTFS journals the rename, not the data: on the disk before the name changes, so
            # that a power cut cannot leave the name on a file of zeros.
            $stream.Flush($true)
        } finally {
            $stream.Dispose()
        }
        if ([System.IO.File]::Exists($Path)) {
            Invoke-FileStep $Path { Invoke-FileReplace $temporary $Path ($temporary + '.old') }
        } else {
            [System.IO.File]::Move($temporary, $Path)
        }
    } finally {
        if (Test-Path -LiteralPath $temporary) {
            Remove-Item -LiteralPath $temporary -Force -ErrorAction SilentlyContinue
        }
    }
}

function Invoke-Checked {
    # -Output: a list that also receives the output lines, for a caller that reads a refusal.
    param([string]$Program, [AllowEmptyCollection()][string[]]$Arguments = @(), [System.Collections.Generic.List[string]]$Output)
    # Windows PowerShell 5.1 turns every standard-error line of a native program into an error
    # record, which would end the run under "Stop" even when the program succeeds; PowerShell 7
    # does not. The exit code alone decides, so errors only "continue" for this call.
    $previousPreference = $ErrorActionPreference
    $ErrorActionPreference = 'Continue'
    # PowerShell 7 can also raise on a non-zero exit code; that is judged below instead.
    $PSNativeCommandUseErrorActionPreference = $false
    try {
        $global:LASTEXITCODE = 0
        & $Program @Arguments 2>&1 | ForEach-Object {
            Write-Log ([string]$_)
            if ($null -ne $Output) {
                $Output.Add([string]$_)
            }
        }
        $exitCode = $LASTEXITCODE
    } finally {
        $ErrorActionPreference = $previousPreference
    }
    if ($exitCode -ne 0) {
        throw ('A required operation failed (exit ' + $exitCode + ').')
    }
}

# JSON parsed by a .NET method rather than ConvertFrom-Json: module logging records every
# command's parameters, and these texts carry credentials. Nothing for text that is not JSON
# (Windows PowerShell 5.1's parse error would quote the text).
function ConvertFrom-JsonText {
    param([AllowEmptyString()][string]$Text)
    $parseError = $null
    try {
        $parsed = [Microsoft.PowerShell.Commands.JsonObject]::ConvertFromJson($Text, [ref]$parseError)
    } catch {
        return $null
    }
    if ($null -ne $parseError) {
        return $null
    }
    # Unrolled, a top-level array of one object would pass for that object.
    return , $parsed
}

# The saved state as a hashtable, or nothing without a state file.
function Read-State {
    if (-not (Test-Path -LiteralPath $statePath -PathType Leaf)) {
        return
    }
    $parsed = ConvertFrom-JsonText ([System.IO.File]::ReadAllText($statePath))
    if ($parsed -isnot [System.Management.Automation.PSCustomObject]) {
        throw 'The saved installation state is damaged. Remove the installation with credential purge and install again.'
    }
    $state = @{}
    foreach ($property in $parsed.PSObject.Properties) {
        $state[$property.Name] = $property.Value
    }
    if ($state.ContainsKey('token')) {
        Add-Secret ([string]$state['token'])
    }
    return $state
}

# A member that a flow needs from the saved state.
function Get-StateValue {
    param([System.Collections.IDictionary]$State, [string]$Name)
    if (-not $State.Contains($Name)) {
        throw ('The saved installation state has no ' + $Name + ' member. Remove the installation with credential purge and install again.')
    }
    return $State[$Name]
}

function Save-State {
    param([System.Collections.IDictionary]$Record)
    Write-Private $statePath (ConvertTo-Json -InputObject $Record -Depth 8 -Compress)
}

# The message of a failure. Some platform errors carry their text only on an inner exception
# (a damaged ZIP archive, for one); an empty message would leave the user with nothing.
function Get-ErrorText {
    param($ErrorRecord)
    $exception = $ErrorRecord.Exception
    while ($null -ne $exception) {
        if (-not [string]::IsNullOrEmpty($exception.Message)) {
            return $exception.Message
        }
        $exception = $exception.InnerException
    }
    $text = [string]$ErrorRecord
    if (-not [string]::IsNullOrEmpty($text)) {
        return $text
    }
    return $ErrorRecord.Exception.GetType().FullName
}

# Waits up to the given time for the per-agent lock; a run that died holding it hands it over.
function Request-Lock {
    param($Lock, [int]$Milliseconds)
    try {
        return $Lock.WaitOne($Milliseconds)
    } catch [System.Threading.AbandonedMutexException] {
        return $true
    }
}

# A run without the lock keeps its record, written at its end, only in a data directory that an
# installation made: it creates no directory, and writes none that it has not checked and
# protected.
function Open-UnlockedLog {
    param([string]$Action)
    try {
        if (Test-Path -LiteralPath $dataDir -PathType Container) {
            Assert-NoReparsePoint $dataDir
            Protect-Directory $rootDataDir
            Protect-Directory $dataDir
            Open-Log $Action $true
        }
    } catch {
    }
}

# The watchdog keeps a record only of a run that acted or failed.
function Open-WatchLog {
    if (@($log.Pending).Count -eq 0) {
        return
    }
    Open-UnlockedLog 'watch'
}
