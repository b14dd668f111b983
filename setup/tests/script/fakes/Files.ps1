# Files and access lists. File-system paths go to the real cmdlets, registry paths to the fake
# registry; security descriptors are kept as SDDL per path or key.
#
# Path commands: registry paths go to the fake, all others to the real cmdlet.

# A path command's own failure, as its compiled cmdlet reports it: under the caller's preference.
function Write-PathError {
    param($Cmdlet, [System.Exception]$Exception, [string]$Id, [System.Management.Automation.ErrorCategory]$Category, $Target)
    Write-CmdletError $Cmdlet ([System.Management.Automation.ErrorRecord]::new($Exception, $Id, $Category, $Target))
}

function Get-PathArgument {
    param([hashtable]$Bound)
    if ($Bound.ContainsKey('LiteralPath')) { return @($Bound['LiteralPath']) }
    if ($Bound.ContainsKey('Path')) { return @($Bound['Path']) }
    return @()
}

function Test-Path {
    [CmdletBinding()]
    param(
        [Parameter(Position = 0, ValueFromPipeline = $true)][string[]]$Path,
        [Alias('PSPath')][string[]]$LiteralPath,
        [Microsoft.PowerShell.Commands.TestPathType]$PathType = 'Any',
        [switch]$IsValid,
        [string]$Filter)
    $paths = @(Get-PathArgument $PSBoundParameters)
    if ($paths.Count -gt 0 -and (Test-RegistryPath $paths[0])) {
        $machine = Get-FakeMachine
        foreach ($p in $paths) {
            # Test-Path sees keys only; a registry key is a container.
            if ($PSBoundParameters.ContainsKey('Path')) {
                $exists = Test-FakeKeyPattern $machine $p
            } else {
                $exists = Test-FakeKey $machine (ConvertTo-RegistryKey $p)
            }
            if ($PathType -eq 'Leaf') { $exists = $false }
            $exists
        }
        return
    }
    Invoke-RealCmdlet $PSCmdlet 'Microsoft.PowerShell.Management\Test-Path' $PSBoundParameters
}

# Test-Path -Path expands wildcards in registry paths as the registry provider does.
function Test-FakeKeyPattern {
    param([hashtable]$Machine, [string]$Pattern)
    $key = ConvertTo-RegistryKey $Pattern
    if (-not [System.Management.Automation.WildcardPattern]::ContainsWildcardCharacters($key)) { return (Test-FakeKey $Machine $key) }
    $wildcard = [System.Management.Automation.WildcardPattern]::new($key, [System.Management.Automation.WildcardOptions]::IgnoreCase)
    foreach ($existing in @($Machine['registry'].Keys)) {
        if ($wildcard.IsMatch($existing)) { return $true }
    }
    return $false
}

function Get-Item {
    [CmdletBinding()]
    param(
        [Parameter(Position = 0, ValueFromPipelineByPropertyName = $true)][string[]]$Path,
        [Alias('PSPath')][string[]]$LiteralPath,
        [switch]$Force,
        [string]$Filter)
    $paths = @(Get-PathArgument $PSBoundParameters)
    if ($paths.Count -gt 0 -and (Test-RegistryPath $paths[0])) {
        $machine = Get-FakeMachine
        foreach ($p in $paths) {
            $key = ConvertTo-RegistryKey $p
            if (-not (Test-FakeKey $machine $key)) {
                Write-PathError $PSCmdlet ([System.Management.Automation.ItemNotFoundException]::new("Cannot find path '$key' because it does not exist.")) 'PathNotFound' ObjectNotFound $key
                continue
            }
            New-FakeKeyObject $machine $key
        }
        return
    }
    Invoke-RealCmdlet $PSCmdlet 'Microsoft.PowerShell.Management\Get-Item' $PSBoundParameters
}

function New-Item {
    [CmdletBinding(SupportsShouldProcess = $true)]
    param(
        [Parameter(Position = 0)][string[]]$Path,
        [string]$Name,
        [Alias('Type')][string]$ItemType,
        [Alias('Target')][object]$Value,
        [switch]$Force)
    $paths = @($Path)
    if ($paths.Count -gt 0 -and $null -ne $paths[0] -and (Test-RegistryPath $paths[0])) {
        Lock-FakeMachine
        try {
            $machine = Get-FakeMachine
            foreach ($p in $paths) {
                $full = $p
                if ($Name) { $full = $p + '\' + $Name }
                $key = ConvertTo-RegistryKey $full
                $existing = Find-Key $machine['registry'] $key
                if ($null -ne $existing) {
                    if (-not $Force) { throw "A key at this path already exists: $key" }
                    # -Force on an existing key replaces it, values and subkeys included.
                    foreach ($sub in Get-FakeSubkeys $machine $key) { $machine['registry'].Remove($sub) }
                    $machine['registry'].Remove($existing)
                }
                $parent = Get-RegistryParent $key
                if (-not (Test-FakeKey $machine $parent)) {
                    if (-not $Force) { throw [System.Management.Automation.ItemNotFoundException]::new("Cannot find path '$parent' because it does not exist.") }
                    $chain = @()
                    while (-not (Test-FakeKey $machine $parent)) { $chain = @($parent) + $chain; $parent = Get-RegistryParent $parent }
                    foreach ($c in $chain) { $machine['registry'][$c] = @{} }
                }
                $machine['registry'][$key] = @{}
                Save-FakeMachine $machine
                New-FakeKeyObject $machine $key
            }
            return
        } finally { Unlock-FakeMachine }
    }
    foreach ($p in $paths) {
        if ([string]::IsNullOrEmpty($p)) { continue }
        $full = $p
        if ($Name) { $full = Join-Path $p $Name }
        if (-not (Test-WindowsPathFits $PSCmdlet $full -Directory:($ItemType -eq 'Directory') -ErrorId 'NewItemIOError')) { return }
    }
    Invoke-RealCmdlet $PSCmdlet 'Microsoft.PowerShell.Management\New-Item' $PSBoundParameters
}

function Remove-Item {
    [CmdletBinding(SupportsShouldProcess = $true)]
    param(
        [Parameter(Position = 0, ValueFromPipelineByPropertyName = $true)][string[]]$Path,
        [Alias('PSPath')][string[]]$LiteralPath,
        [switch]$Recurse,
        [switch]$Force,
        [string]$Filter,
        [string[]]$Include,
        [string[]]$Exclude)
    process {
        $paths = @(Get-PathArgument $PSBoundParameters)
        if ($paths.Count -gt 0 -and (Test-RegistryPath $paths[0])) {
            Lock-FakeMachine
            try {
                $machine = Get-FakeMachine
                foreach ($p in $paths) {
                    $key = ConvertTo-RegistryKey $p
                    $found = Find-Key $machine['registry'] $key
                    if ($null -eq $found) {
                        Write-PathError $PSCmdlet ([System.Management.Automation.ItemNotFoundException]::new("Cannot find path '$key' because it does not exist.")) 'PathNotFound' ObjectNotFound $key
                        continue
                    }
                    $subkeys = @(Get-FakeSubkeys $machine $found)
                    if ($subkeys.Count -gt 0 -and -not $Recurse) { throw "FakeWindows: the key $key has subkeys and -Recurse was not given." }
                    foreach ($sub in $subkeys) { $machine['registry'].Remove($sub) }
                    $machine['registry'].Remove($found)
                    foreach ($s in @($machine['security'].Keys)) { if ($s -ieq $found) { $machine['security'].Remove($s) } }
                }
                Save-FakeMachine $machine
                return
            } finally { Unlock-FakeMachine }
        }
        # Folders, and files that something holds, go through the walk of Windows PowerShell
        # 5.1's provider (Remove-HeldTree); everything else (files, other providers' paths such
        # as Env:, paths that are not there) to the real cmdlet.
        $held = Get-HeldFiles
        $walked = @()
        foreach ($p in $paths) {
            if (Test-ProviderPath $p) { continue }
            $targets = @($p)
            if ($PSBoundParameters.ContainsKey('Path')) { $targets = @(Microsoft.PowerShell.Management\Resolve-Path -Path $p -ErrorAction SilentlyContinue | ForEach-Object ProviderPath) }
            foreach ($target in $targets) {
                $full = [System.IO.Path]::GetFullPath($target)
                if ([System.IO.Directory]::Exists($full) -or (Test-HeldWithin $held $full)) { $walked += $full }
            }
        }
        if ($walked.Count -eq 0) {
            Invoke-RealCmdlet $PSCmdlet 'Microsoft.PowerShell.Management\Remove-Item' $PSBoundParameters
            return
        }
        foreach ($p in $paths) {
            $targets = @($p)
            if ($PSBoundParameters.ContainsKey('Path')) { $targets = @(Microsoft.PowerShell.Management\Resolve-Path -Path $p -ErrorAction SilentlyContinue | ForEach-Object ProviderPath) }
            foreach ($target in $targets) {
                $full = [System.IO.Path]::GetFullPath($target)
                if ($walked -contains $full) {
                    if (-not $Recurse -and [System.IO.Directory]::Exists($full) -and @([System.IO.Directory]::EnumerateFileSystemEntries($full)).Count -gt 0) {
                        throw "FakeWindows: Remove-Item of the folder $full without -Recurse (it would ask for confirmation) is not faked."
                    }
                    Remove-HeldTree $PSCmdlet $full $held $true (Get-CurrentFolders) | Out-Null
                } else {
                    Invoke-RealCmdlet $PSCmdlet 'Microsoft.PowerShell.Management\Remove-Item' @{ LiteralPath = $target; Recurse = $Recurse; Force = $Force }
                }
            }
        }
    }
}

# A path of a provider other than the file system's (Env:\NAME, Function:\NAME).
function Test-ProviderPath {
    param([string]$Path)
    if ($Path -notmatch '^([A-Za-z][A-Za-z0-9]*):') { return $false }
    $drive = Microsoft.PowerShell.Management\Get-PSDrive -Name $Matches[1] -ErrorAction SilentlyContinue
    return ($null -ne $drive -and $drive.Provider.Name -ne 'FileSystem')
}

# The folders that are some process's current folder: Windows holds a process's current folder
# open without delete sharing (a console left in it, for one), so that it cannot be deleted or
# renamed. The bench asks the system which folders its processes are in.
function Get-CurrentFolders {
    $folders = [System.Collections.Generic.HashSet[string]]::new([StringComparer]::Ordinal)
    foreach ($entry in [System.IO.Directory]::EnumerateDirectories('/proc')) {
        if ([System.IO.Path]::GetFileName($entry) -notmatch '^[0-9]+$') { continue }
        try { $cwd = [System.IO.Directory]::ResolveLinkTarget($entry + '/cwd', $false) } catch { continue }
        if ($null -ne $cwd) { [void]$folders.Add($cwd.FullName.TrimEnd('/')) }
    }
    return , $folders
}

# Files that cannot be deleted: "heldFiles" maps a path to the Win32 code that its deletion
# meets, 32 for a file that another process holds open without delete sharing (an agent that
# has not yet exited, a scanner), 5 for the file of a running program.
function Get-HeldFiles {
    $machine = Get-FakeMachine
    $held = @{}
    if ($machine.ContainsKey('heldFiles') -and $null -ne $machine['heldFiles']) {
        foreach ($p in $machine['heldFiles'].Keys) {
            $entry = $machine['heldFiles'][$p]
            if ($entry -is [System.Collections.IDictionary]) {
                if ([int]$entry['times'] -eq 0) { continue }
                $entry = $entry['code']
            }
            $held[[System.IO.Path]::GetFullPath($p)] = [int]$entry
        }
    }
    return $held
}

# The Win32 code that this attempt on a held file meets, or 0. Security software holds a fresh
# file for a moment: "heldFiles" may also map a path to @{ code; times }, held for the first
# "times" attempts (-1: for good). Codes: 32 sharing and 33 lock violation, 5 access denied,
# 225 quarantined, 4551 and 1260 blocked by an application control policy.
function Use-HeldFile {
    param([string]$Path)
    $full = [System.IO.Path]::GetFullPath($Path)
    Lock-FakeMachine
    try {
        $machine = Get-FakeMachine
        if (-not $machine.ContainsKey('heldFiles') -or $null -eq $machine['heldFiles']) { return 0 }
        foreach ($p in @($machine['heldFiles'].Keys)) {
            if ([System.IO.Path]::GetFullPath($p) -ine $full) { continue }
            $entry = $machine['heldFiles'][$p]
            if ($entry -isnot [System.Collections.IDictionary]) { return [int]$entry }
            $times = [int]$entry['times']
            if ($times -eq 0) { return 0 }
            if ($times -gt 0) {
                $entry['times'] = $times - 1
                Save-FakeMachine $machine
            }
            return [int]$entry['code']
        }
        return 0
    } finally { Unlock-FakeMachine }
}

# The exception that .NET Framework's file calls raise for the code, as the cmdlets pass it on.
function New-HeldFileException {
    param([int]$Code, [string]$Path)
    switch ($Code) {
        5 { return [System.UnauthorizedAccessException]::new("Access to the path '$Path' is denied.") }
        32 { return [System.IO.IOException]::new("The process cannot access the file '$Path' because it is being used by another process.", [int]0x80070020) }
        33 { return [System.IO.IOException]::new('The process cannot access the file because another process has locked a portion of the file.', [int]0x80070021) }
        225 { return [System.IO.IOException]::new('Operation did not complete successfully because the file contains a virus or potentially unwanted software.', [int]0x800700E1) }
        1260 { return [System.IO.IOException]::new('This program is blocked by group policy. For more information, contact your system administrator.', [int]0x800704EC) }
        4551 { return [System.IO.IOException]::new('Application Control policy has blocked this file.', [int]0x800711C7) }
    }
    throw "FakeWindows: a held file with Win32 code $Code is not faked."
}

# A copy or move that meets a held file, at its source or its target: the cmdlet's error under
# the caller's preference. True when the step may go on.
function Test-HeldFileStep {
    param($Cmdlet, [string]$Verb, [string[]]$Paths)
    foreach ($p in $Paths) {
        if ([string]::IsNullOrEmpty($p)) { continue }
        $code = Use-HeldFile $p
        if ($code -eq 0) { continue }
        $exception = New-HeldFileException $code $p
        $kind = 'IOError'
        $category = [System.Management.Automation.ErrorCategory]::WriteError
        if ($code -eq 5) { $kind = 'UnauthorizedAccessError'; $category = [System.Management.Automation.ErrorCategory]::PermissionDenied }
        Write-PathError $Cmdlet $exception ($Verb + 'FileInfoItem' + $kind) $category $p
        return $false
    }
    return $true
}

function Test-HeldWithin {
    param([hashtable]$Held, [string]$Full)
    foreach ($p in $Held.Keys) {
        if ($p -ieq $Full -or $p.StartsWith($Full.TrimEnd('/', '\') + [System.IO.Path]::DirectorySeparatorChar, [StringComparison]::OrdinalIgnoreCase)) { return $true }
    }
    return $false
}

# Remove-Item -Recurse -Force as Windows PowerShell 5.1's FileSystem provider takes it: every
# item that can go goes, each one that cannot is an error of its own (the file by the name it was
# found under), and so is every folder left not empty. A folder that is another process's current
# folder cannot go (sharing violation, 32), once what it holds is gone. 5.1 takes a junction or a
# symbolic link to a folder for a folder: it walks in and deletes what the link leads to, then the
# link (PowerShell 6 and later remove the link alone). True when the item is gone.
function Remove-HeldTree {
    param($Cmdlet, [string]$Full, [hashtable]$Held, [bool]$Top, [System.Collections.Generic.HashSet[string]]$InUse)
    $item = Microsoft.PowerShell.Management\Get-Item -LiteralPath $Full -Force
    if ($item.PSIsContainer) {
        $gone = $true
        # Listed through the link, as 5.1 lists a junction.
        foreach ($child in @([System.IO.Directory]::GetFileSystemEntries($Full))) {
            if (-not (Remove-HeldTree $Cmdlet $child $Held $false $InUse)) { $gone = $false }
        }
        if ($gone) {
            if (-not $InUse.Contains($Full.TrimEnd('/'))) {
                if ($null -ne $item.LinkType) { [System.IO.File]::Delete($Full) } else { [System.IO.Directory]::Delete($Full) }
                return $true
            }
            $shown = $item.Name
            if ($Top) { $shown = $Full }
            $record = [System.Management.Automation.ErrorRecord]::new((New-HeldFileException 32 $shown), 'RemoveFileSystemItemIOError', 'WriteError', $item)
            $record.ErrorDetails = [System.Management.Automation.ErrorDetails]::new("Cannot remove item ${Full}: " + $record.Exception.Message)
            Write-CmdletError $Cmdlet $record
            return $false
        }
        $record = [System.Management.Automation.ErrorRecord]::new([System.IO.IOException]::new('The directory is not empty.', [int]0x80070091), 'RemoveFileSystemItemIOError', 'WriteError', $item)
        $record.ErrorDetails = [System.Management.Automation.ErrorDetails]::new("Cannot remove item ${Full}: The directory is not empty.")
        Write-CmdletError $Cmdlet $record
        return $false
    }
    $code = Use-HeldFile $Full
    if ($code -eq 0) {
        [System.IO.File]::Delete($Full)
        return $true
    }
    $shown = $item.Name
    if ($Top) { $shown = $Full }
    if ($code -eq 5) {
        $record = [System.Management.Automation.ErrorRecord]::new((New-HeldFileException $code $shown), 'RemoveFileSystemItemUnAuthorizedAccess', 'PermissionDenied', $item)
    } else {
        $record = [System.Management.Automation.ErrorRecord]::new((New-HeldFileException $code $shown), 'RemoveFileSystemItemIOError', 'WriteError', $item)
    }
    $record.ErrorDetails = [System.Management.Automation.ErrorDetails]::new("Cannot remove item ${Full}: " + $record.Exception.Message)
    Write-CmdletError $Cmdlet $record
    return $false
}

function Get-ItemProperty {
    [CmdletBinding()]
    param(
        [Parameter(Position = 0)][string[]]$Path,
        [Alias('PSPath')][string[]]$LiteralPath,
        [Parameter(Position = 1)][string[]]$Name)
    $paths = @(Get-PathArgument $PSBoundParameters)
    if ($paths.Count -gt 0 -and (Test-RegistryPath $paths[0])) {
        $machine = Get-FakeMachine
        foreach ($p in $paths) {
            $key = ConvertTo-RegistryKey $p
            $values = Get-FakeKeyValues $machine $key
            $result = [ordered]@{}
            $names = @($values.Keys)
            if ($Name) { $names = $Name }
            foreach ($n in $names) {
                $k = Find-Key $values $n
                if ($null -eq $k) {
                    Write-PathError $PSCmdlet ([System.Management.Automation.PSArgumentException]::new("Property $n does not exist at path $key.")) 'System.Management.Automation.PSArgumentException' InvalidArgument $n
                    return
                }
                $result[$k] = ConvertFrom-FakeValue $values[$k]
            }
            $result['PSPath'] = 'Microsoft.PowerShell.Core\Registry::' + ($key -replace '^HKLM:', 'HKEY_LOCAL_MACHINE')
            $result['PSChildName'] = ($key -split '\\')[-1]
            [pscustomobject]$result
        }
        return
    }
    Invoke-RealCmdlet $PSCmdlet 'Microsoft.PowerShell.Management\Get-ItemProperty' $PSBoundParameters
}

function Get-ItemPropertyValue {
    [CmdletBinding()]
    param(
        [Parameter(Position = 0)][string[]]$Path,
        [Alias('PSPath')][string[]]$LiteralPath,
        [Parameter(Position = 1, Mandatory = $true)][string[]]$Name)
    $paths = @(Get-PathArgument $PSBoundParameters)
    if ($paths.Count -gt 0 -and (Test-RegistryPath $paths[0])) {
        $machine = Get-FakeMachine
        $values = Get-FakeKeyValues $machine (ConvertTo-RegistryKey $paths[0])
        foreach ($n in $Name) {
            $k = Find-Key $values $n
            if ($null -eq $k) { throw [System.Management.Automation.PSArgumentException]::new("Property $n does not exist at path $($paths[0]).") }
            ConvertFrom-FakeValue $values[$k]
        }
        return
    }
    Invoke-RealCmdlet $PSCmdlet 'Microsoft.PowerShell.Management\Get-ItemPropertyValue' $PSBoundParameters
}

function Set-ItemProperty {
    [CmdletBinding(SupportsShouldProcess = $true)]
    param(
        [Parameter(Position = 0)][string[]]$Path,
        [Alias('PSPath')][string[]]$LiteralPath,
        [Parameter(Position = 1)][string]$Name,
        [Parameter(Position = 2)][AllowNull()][AllowEmptyString()][AllowEmptyCollection()][object]$Value,
        [Microsoft.Win32.RegistryValueKind]$Type,
        [switch]$Force)
    $paths = @(Get-PathArgument $PSBoundParameters)
    if ($paths.Count -gt 0 -and (Test-RegistryPath $paths[0])) {
        $kind = ''
        if ($PSBoundParameters.ContainsKey('Type')) { $kind = [string]$Type }
        foreach ($p in $paths) { Set-FakeValue -Path $p -Name $Name -Value $Value -Type $kind }
        return
    }
    Invoke-RealCmdlet $PSCmdlet 'Microsoft.PowerShell.Management\Set-ItemProperty' $PSBoundParameters
}

function New-ItemProperty {
    [CmdletBinding(SupportsShouldProcess = $true)]
    param(
        [Parameter(Position = 0)][string[]]$Path,
        [Alias('PSPath')][string[]]$LiteralPath,
        [Parameter(Position = 1, Mandatory = $true)][string]$Name,
        [Alias('Type')][string]$PropertyType,
        [Parameter(Position = 2)][AllowNull()][AllowEmptyString()][AllowEmptyCollection()][object]$Value,
        [switch]$Force)
    $paths = @(Get-PathArgument $PSBoundParameters)
    if ($paths.Count -gt 0 -and (Test-RegistryPath $paths[0])) {
        foreach ($p in $paths) { Set-FakeValue -Path $p -Name $Name -Value $Value -Type $PropertyType -New -Force:$Force }
        return
    }
    Invoke-RealCmdlet $PSCmdlet 'Microsoft.PowerShell.Management\New-ItemProperty' $PSBoundParameters
}

function Remove-ItemProperty {
    [CmdletBinding(SupportsShouldProcess = $true)]
    param(
        [Parameter(Position = 0)][string[]]$Path,
        [Alias('PSPath')][string[]]$LiteralPath,
        [Parameter(Position = 1, Mandatory = $true)][string[]]$Name,
        [switch]$Force)
    $paths = @(Get-PathArgument $PSBoundParameters)
    if ($paths.Count -gt 0 -and (Test-RegistryPath $paths[0])) {
        Lock-FakeMachine
        try {
            $machine = Get-FakeMachine
            $values = Get-FakeKeyValues $machine (ConvertTo-RegistryKey $paths[0])
            foreach ($n in $Name) {
                $k = Find-Key $values $n
                if ($null -eq $k) { Write-PathError $PSCmdlet ([System.Management.Automation.PSArgumentException]::new("Property $n does not exist.")) 'System.Management.Automation.PSArgumentException' InvalidArgument $n; continue }
                $values.Remove($k)
            }
            Save-FakeMachine $machine
            return
        } finally { Unlock-FakeMachine }
    }
    Invoke-RealCmdlet $PSCmdlet 'Microsoft.PowerShell.Management\Remove-ItemProperty' $PSBoundParameters
}

# Move-Item onto an existing file, with -Force, deletes that file and then moves: two steps, as
# the FileSystem provider of Windows takes them. A machine can script a power cut between them
# ("powerCut": the path whose deletion ends the process at once, as a power cut ends Windows).
function Move-Item {
    [CmdletBinding(SupportsShouldProcess = $true)]
    param(
        [Parameter(Position = 0)][string[]]$Path,
        [Alias('PSPath')][string[]]$LiteralPath,
        [Parameter(Position = 1)][string]$Destination,
        [switch]$Force,
        [switch]$PassThru)
    $paths = @(Get-PathArgument $PSBoundParameters)
    if ($paths.Count -gt 0 -and (Test-RegistryPath $paths[0])) { throw 'FakeWindows: Move-Item in the registry is not faked.' }
    if (-not (Test-HeldFileStep $PSCmdlet 'Move' (@($paths) + @($Destination)))) { return }
    if ($paths.Count -eq 1 -and (Microsoft.PowerShell.Management\Test-Path -LiteralPath $paths[0]) -and (Microsoft.PowerShell.Management\Test-Path -LiteralPath $Destination -PathType Leaf)) {
        if (-not $Force) {
            Write-PathError $PSCmdlet ([System.IO.IOException]::new('Cannot create a file when that file already exists.')) 'MoveFileInfoItemIOError,Microsoft.PowerShell.Commands.MoveItemCommand' WriteError $Destination
            return
        }
        $full = [System.IO.Path]::GetFullPath($Destination)
        [System.IO.File]::Delete($full)
        $machine = Get-FakeMachine
        if ($machine.ContainsKey('powerCut') -and [string]$machine['powerCut'] -eq $full) {
            [System.Diagnostics.Process]::GetCurrentProcess().Kill()
        }
    }
    $moves = @()
    foreach ($p in $paths) {
        $target = $Destination
        if (Microsoft.PowerShell.Management\Test-Path -LiteralPath $Destination -PathType Container) { $target = Join-Path $Destination (Split-Path -Leaf $p) }
        if (-not (Test-WindowsPathFits $PSCmdlet $target -Directory:(Microsoft.PowerShell.Management\Test-Path -LiteralPath $p -PathType Container) -ErrorId 'MoveFileInfoItemIOError')) { return }
        $moves += , @((Get-SecurityKey $p), (Get-SecurityKey $target))
    }
    Invoke-RealCmdlet $PSCmdlet 'Microsoft.PowerShell.Management\Move-Item' $PSBoundParameters
    # A moved file or folder keeps its security descriptor, and so does everything in a folder.
    Lock-FakeMachine
    try {
        $machine = Get-FakeMachine
        $changed = $false
        foreach ($move in $moves) {
            if (-not (Microsoft.PowerShell.Management\Test-Path -LiteralPath $move[1]) -or (Microsoft.PowerShell.Management\Test-Path -LiteralPath $move[0])) { continue }
            foreach ($key in @($machine['security'].Keys)) {
                if ($key -eq $move[0] -or $key.StartsWith($move[0] + '/')) {
                    $machine['security'][$move[1] + $key.Substring($move[0].Length)] = $machine['security'][$key]
                    $machine['security'].Remove($key)
                    $changed = $true
                }
            }
        }
        if ($changed) { Save-FakeMachine $machine }
    } finally { Unlock-FakeMachine }
}

# Copy-Item to the file system: the real cmdlet, within the legacy path limit.
function Copy-Item {
    [CmdletBinding(SupportsShouldProcess = $true)]
    param(
        [Parameter(Position = 0, ValueFromPipelineByPropertyName = $true)][string[]]$Path,
        [Alias('PSPath')][string[]]$LiteralPath,
        [Parameter(Position = 1)][string]$Destination,
        [switch]$Container,
        [switch]$Recurse,
        [switch]$Force,
        [switch]$PassThru,
        [string]$Filter,
        [string[]]$Include,
        [string[]]$Exclude)
    process {
        foreach ($p in @(Get-PathArgument $PSBoundParameters)) {
            if (Test-RegistryPath $p) { throw 'FakeWindows: Copy-Item in the registry is not faked.' }
            $target = $Destination
            if (Microsoft.PowerShell.Management\Test-Path -LiteralPath $Destination -PathType Container) { $target = Join-Path $Destination (Split-Path -Leaf $p) }
            $isFolder = Microsoft.PowerShell.Management\Test-Path -LiteralPath $p -PathType Container
            if (-not (Test-WindowsPathFits $PSCmdlet $target -Directory:$isFolder -ErrorId 'CopyFileInfoItemIOError')) { return }
            if ($isFolder -and $Recurse) {
                $source = [System.IO.Path]::GetFullPath($p)
                foreach ($item in @(Microsoft.PowerShell.Management\Get-ChildItem -LiteralPath $source -Recurse -Force)) {
                    $inner = Join-Path $target $item.FullName.Substring($source.Length).TrimStart('/', '\')
                    if (-not (Test-WindowsPathFits $PSCmdlet $inner -Directory:$item.PSIsContainer -ErrorId 'CopyDirectoryInfoItemIOError')) { return }
                }
            }
        }
        if (-not (Test-HeldFileStep $PSCmdlet 'Copy' (@(Get-PathArgument $PSBoundParameters) + @($Destination)))) { return }
        Invoke-RealCmdlet $PSCmdlet 'Microsoft.PowerShell.Management\Copy-Item' $PSBoundParameters
    }
}

# powershell.exe runs on .NET Framework with the legacy limit on paths: a file's full path under
# 260 characters, a folder's under 248. The machine's folders stand for C:\Program Files and
# C:\ProgramData, so a path below them is measured as that Windows path; others are not limited.
function Get-WindowsPathLength {
    param([string]$Path)
    $full = [System.IO.Path]::GetFullPath($Path).TrimEnd('/')
    foreach ($pair in @(@($env:ProgramFiles, 'C:\Program Files'), @($env:ProgramData, 'C:\ProgramData'))) {
        if ([string]::IsNullOrEmpty($pair[0])) { continue }
        $root = [System.IO.Path]::GetFullPath($pair[0]).TrimEnd('/')
        if ($full -eq $root -or $full.StartsWith($root + '/')) { return $pair[1].Length + $full.Length - $root.Length }
    }
    return -1
}

function Test-WindowsPathLength {
    param([string]$Path, [switch]$Directory)
    $length = Get-WindowsPathLength $Path
    if ($length -lt 0) { return $true }
    $folder = $length
    if (-not $Directory) { $folder = Get-WindowsPathLength ([System.IO.Path]::GetDirectoryName([System.IO.Path]::GetFullPath($Path))) }
    return ($folder -lt 248 -and ($Directory -or $length -lt 260))
}

$script:PathTooLongText = 'The specified path, file name, or both are too long. The fully qualified file name must be less than 260 characters, and the directory name must be less than 248 characters.'

# False, after the error that .NET Framework gives, when the path is past the limit.
function Test-WindowsPathFits {
    param($Cmdlet, [string]$Path, [switch]$Directory, [string]$ErrorId)
    if (Test-WindowsPathLength $Path -Directory:$Directory) { return $true }
    Write-PathError $Cmdlet ([System.IO.PathTooLongException]::new($script:PathTooLongText)) $ErrorId WriteError $Path
    return $false
}

# ---------------------------------------------------------------------------------------------
# The setup executable's folder walks, which the script calls back ("--remove-tree PATH" with
# "--keep NAME" as often as given, "--secure-tree PATH"). They hold each folder from the drive's
# root down, open every entry through its folder without following a link and delete through
# handles: a link inside goes as a link, what it leads to stays; a link on the path is refused.
# Holding a folder with delete access meets its users at once, so a folder that is a process's
# current folder, or a file held without delete sharing ("heldFiles"), fails the walk where it is
# met, with what was deleted before it gone; the folder itself is held so from the start unless
# it keeps files, then only once nothing was kept. A failure is "Setup failed: <path>: <system text>
# (os error <code>)" on standard error and exit code 1; nothing is printed otherwise.
# --secure-tree leaves the folder with the protected descriptor and everything below it with what
# that folder passes down (its own descriptor dropped), its links removed.

$script:SystemTexts = @{
    5 = 'Access is denied.'
    32 = 'The process cannot access the file because it is being used by another process.'
    33 = 'The process cannot access the file because another process has locked a portion of the file.'
}

function New-FakeWalkFailure {
    param([string]$Path, [int]$Code)
    $text = $script:SystemTexts[$Code]
    if ($null -eq $text) { throw "FakeWindows: a folder walk that meets Win32 code $Code is not faked." }
    return ($Path + ': ' + $text + ' (os error ' + $Code + ')')
}

# The walk's own refusal of a link on the path, below the machine's folders.
function Assert-FakeWalkPath {
    param([string]$Full)
    $top = [System.IO.Path]::GetDirectoryName([System.IO.Path]::GetFullPath($script:StatePath))
    $current = $Full
    while ($current.Length -gt $top.Length -and $current.StartsWith($top + '/')) {
        $info = [System.IO.DirectoryInfo]::new($current)
        if ($info.Exists -or $null -ne $info.LinkTarget) {
            if ($null -ne $info.LinkTarget) { throw ('refusing ' + $current + ': it is a link or junction, not a folder') }
            if (-not $info.Attributes.HasFlag([System.IO.FileAttributes]::Directory)) { throw ('refusing ' + $current + ': it is not a folder') }
        }
        $current = [System.IO.Path]::GetDirectoryName($current)
    }
}

# The entries of a folder in the order NTFS lists them, each as it is (a link not followed).
function Get-FakeWalkEntries {
    param([string]$Folder)
    return , @([System.IO.DirectoryInfo]::new($Folder).GetFileSystemInfos() | Sort-Object { $_.Name.ToUpperInvariant() })
}

function Remove-FakeWalkContents {
    param([string]$Folder, [string[]]$Keep, [bool]$Top, $InUse)
    $kept = $false
    foreach ($entry in (Get-FakeWalkEntries $Folder)) {
        if ($null -ne $entry.LinkTarget) {
            [System.IO.File]::Delete($entry.FullName)
            continue
        }
        if ($entry -is [System.IO.DirectoryInfo]) {
            if ($InUse.Contains($entry.FullName)) { throw (New-FakeWalkFailure $entry.FullName 32) }
            [void](Remove-FakeWalkContents $entry.FullName @() $false $InUse)
            [System.IO.Directory]::Delete($entry.FullName)
            continue
        }
        if ($Top -and @($Keep | Where-Object { $_ -ieq $entry.Name }).Count -gt 0) {
            $kept = $true
            continue
        }
        $code = Use-HeldFile $entry.FullName
        if ($code -ne 0) { throw (New-FakeWalkFailure $entry.FullName $code) }
        [System.IO.File]::Delete($entry.FullName)
    }
    return $kept
}

function Remove-FakeWalkLinks {
    param([string]$Folder)
    foreach ($entry in (Get-FakeWalkEntries $Folder)) {
        if ($null -ne $entry.LinkTarget) {
            [System.IO.File]::Delete($entry.FullName)
        } elseif ($entry -is [System.IO.DirectoryInfo]) {
            Remove-FakeWalkLinks $entry.FullName
        }
    }
}

# Runs one walk; returns the output and exit code of the setup executable's process.
function Invoke-FakeFolderWalk {
    param([object[]]$Arguments)
    $arguments = [string[]]@($Arguments)
    $keep = @()
    for ($i = 0; $i + 1 -lt $arguments.Count; $i++) { if ($arguments[$i] -eq '--keep') { $keep += $arguments[$i + 1] } }
    $remove = [Array]::IndexOf($arguments, '--remove-tree')
    try {
        if ($remove -ge 0) {
            $full = [System.IO.Path]::GetFullPath($arguments[$remove + 1]).TrimEnd('/')
            Assert-FakeWalkPath $full
            if ([System.IO.Directory]::Exists($full)) {
                $inUse = Get-CurrentFolders
                # A folder that is to go is held with delete access first; one that keeps files,
                # only once nothing was kept.
                if ($keep.Count -eq 0 -and $inUse.Contains($full)) { throw (New-FakeWalkFailure $full 32) }
                if (-not (Remove-FakeWalkContents $full $keep $true $inUse)) {
                    if ($inUse.Contains($full)) { throw (New-FakeWalkFailure $full 32) }
                    [System.IO.Directory]::Delete($full)
                }
            }
        } else {
            $full = [System.IO.Path]::GetFullPath($arguments[[Array]::IndexOf($arguments, '--secure-tree') + 1]).TrimEnd('/')
            Assert-FakeWalkPath $full
            if ([System.IO.Directory]::Exists($full)) {
                Remove-FakeWalkLinks $full
                Lock-FakeMachine
                try {
                    $machine = Get-FakeMachine
                    foreach ($key in @($machine['security'].Keys)) {
                        if ($key.StartsWith($full + '/')) { $machine['security'].Remove($key) }
                    }
                    $found = Find-Key $machine['security'] $full
                    if ($null -ne $found) { $machine['security'].Remove($found) }
                    $machine['security'][$full] = 'O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)'
                    Save-FakeMachine $machine
                } finally { Unlock-FakeMachine }
            }
        }
    } catch {
        $line = 'Setup failed: ' + $_.Exception.Message
        return @{ Shell = "printf '%s\n' '" + ($line -replace "'", "'\''") + "' >&2; exit 1"; ExitCode = 1 }
    }
    return @{ Shell = 'exit 0'; ExitCode = 0 }
}

# ---------------------------------------------------------------------------------------------
# ReplaceFile, reached through FileInfo.Replace: its documented failures, each leaving the files
# as Windows leaves them. "replaceFails" maps a target path to the Win32 code:
#   1175 the target could not be removed: nothing moved;
#   1176 the replacement could not be moved: with a backup name both keep their names;
#   1177 the replacement could not be moved after the target took the backup name.
# "powerCut" (see Move-Item) also names a target whose replacement the power ends before it
# takes effect.

# The method runs outside this module's scope: it reads the machine state itself.
Update-TypeData -TypeName System.IO.FileInfo -MemberType ScriptMethod -MemberName Replace -Force -Value {
    param([string]$DestinationFileName, [string]$DestinationBackupFileName, $IgnoreMetadataErrors)
    $texts = @{
        1175 = 'Unable to remove the file to be replaced.'
        1176 = 'Unable to move the replacement file to the file to be replaced. The file to be replaced has retained its original name.'
        1177 = 'Unable to move the replacement file to the file to be replaced. The file to be replaced has been renamed using the backup name.'
    }
    $machine = Microsoft.PowerShell.Utility\ConvertFrom-Json -InputObject ([System.IO.File]::ReadAllText($env:BRINDLECOVE_FAKE_MACHINE)) -AsHashtable
    $target = [System.IO.Path]::GetFullPath($DestinationFileName)
    if ($machine.ContainsKey('powerCut') -and [string]$machine['powerCut'] -eq $target) {
        [System.Diagnostics.Process]::GetCurrentProcess().Kill()
    }
    $code = $null
    if ($machine.ContainsKey('replaceFails') -and $null -ne $machine['replaceFails']) {
        foreach ($p in $machine['replaceFails'].Keys) { if ([System.IO.Path]::GetFullPath($p) -ieq $target) { $code = [int]$machine['replaceFails'][$p] } }
    }
    if ($null -eq $code) {
        if ($null -eq $IgnoreMetadataErrors) { return $this.PSBase.Replace($DestinationFileName, $DestinationBackupFileName) }
        return $this.PSBase.Replace($DestinationFileName, $DestinationBackupFileName, [bool]$IgnoreMetadataErrors)
    }
    if (-not $texts.ContainsKey($code)) { throw "FakeWindows: ReplaceFile failure $code is not faked." }
    if ($code -eq 1177) {
        if ([string]::IsNullOrEmpty($DestinationBackupFileName)) { throw 'FakeWindows: ReplaceFile failure 1177 is faked only with a backup name.' }
        [System.IO.File]::Move($target, [System.IO.Path]::GetFullPath($DestinationBackupFileName))
    }
    # Thrown as the method's own exception: PowerShell reports it as "Exception calling "Replace" ...".
    throw [System.IO.IOException]::new($texts[$code], [int](0x80070000 -bor $code))
}

# ---------------------------------------------------------------------------------------------
# Security descriptors, kept as SDDL per path or key

function Get-SecurityKey {
    param([string]$Path)
    if (Test-RegistryPath $Path) { return ConvertTo-RegistryKey $Path }
    return [System.IO.Path]::GetFullPath($Path).TrimEnd([char]'/', [char]'\')
}

function Split-Sddl {
    param([string]$Sddl)
    $parts = @{ O = $null; G = $null; D = $null; S = $null }
    $pattern = '(?<tag>[OGDS]):(?<body>.*?)(?=(?:[OGDS]:(?![^(]*\)))|$)'
    foreach ($m in [regex]::Matches($Sddl, $pattern)) { $parts[$m.Groups['tag'].Value] = $m.Groups['body'].Value }
    return $parts
}

function New-FakeSecurityObject {
    param([string]$Key, [string]$Sddl)
    $object = [pscustomobject]@{ Path = $Key; FakeParts = (Split-Sddl $Sddl) }
    $object | Add-Member -MemberType ScriptProperty -Name Sddl -Value {
        $text = ''
        foreach ($tag in 'O', 'G', 'D', 'S') { if ($null -ne $this.FakeParts[$tag]) { $text += $tag + ':' + $this.FakeParts[$tag] } }
        return $text
    }
    $object | Add-Member -MemberType ScriptMethod -Name GetSecurityDescriptorSddlForm -Value { param($Sections) return $this.Sddl }
    $object | Add-Member -MemberType ScriptMethod -Name SetSecurityDescriptorSddlForm -Value {
        param([string]$Sddl, $Sections = 'All')
        $flags = [System.Security.AccessControl.AccessControlSections]$Sections
        $new = Split-Sddl $Sddl
        $map = @{ O = 'Owner'; G = 'Group'; D = 'Access'; S = 'Audit' }
        foreach ($tag in $map.Keys) {
            if ($flags.HasFlag([System.Security.AccessControl.AccessControlSections]$map[$tag])) { $this.FakeParts[$tag] = $new[$tag] }
        }
    }
    return $object
}

function Get-Acl {
    [CmdletBinding()]
    param([Parameter(Position = 0)][string[]]$Path, [Alias('PSPath')][string[]]$LiteralPath)
    $target = @(Get-PathArgument $PSBoundParameters)[0]
    $key = Get-SecurityKey $target
    $machine = Get-FakeMachine
    if (Test-RegistryPath $target) {
        if (-not (Test-FakeKey $machine $key)) { throw [System.Management.Automation.ItemNotFoundException]::new("Cannot find path '$key' because it does not exist.") }
    } elseif (-not (Microsoft.PowerShell.Management\Test-Path -LiteralPath $target)) {
        throw [System.Management.Automation.ItemNotFoundException]::new("Cannot find path '$target' because it does not exist.")
    }
    $found = Find-Key $machine['security'] $key
    $sddl = 'O:SYG:SYD:AI(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;OICIID;0x1200a9;;;BU)'
    if ($null -ne $found) { $sddl = $machine['security'][$found] }
    return (New-FakeSecurityObject $key $sddl)
}

function Set-Acl {
    [CmdletBinding(SupportsShouldProcess = $true)]
    param([Parameter(Position = 0)][string[]]$Path, [Alias('PSPath')][string[]]$LiteralPath, [Parameter(Mandatory = $true)]$AclObject)
    $target = @(Get-PathArgument $PSBoundParameters)[0]
    $key = Get-SecurityKey $target
    Lock-FakeMachine
    try {
        $machine = Get-FakeMachine
        if (Test-RegistryPath $target) {
            if (-not (Test-FakeKey $machine $key)) { throw [System.Management.Automation.ItemNotFoundException]::new("Cannot find path '$key' because it does not exist.") }
        } elseif (-not (Microsoft.PowerShell.Management\Test-Path -LiteralPath $target)) {
            throw [System.Management.Automation.ItemNotFoundException]::new("Cannot find path '$target' because it does not exist.")
        }
        if ($null -eq $AclObject.PSObject.Properties['FakeParts']) { throw 'FakeWindows: Set-Acl needs an object from Get-Acl.' }
        $found = Find-Key $machine['security'] $key
        if ($null -ne $found) { $machine['security'].Remove($found) }
        $machine['security'][$key] = $AclObject.Sddl
        Save-FakeMachine $machine
    } finally { Unlock-FakeMachine }
}


# ---------------------------------------------------------------------------------------------
# Functions of Windows PowerShell 5.1 modules that PowerShell 7 has as compiled cmdlets or as
# modules of another make. A module's functions do not see the script's error preference, so
# their failures are non-terminating unless the call itself says -ErrorAction Stop; the real
# command runs, and its error comes back that way, message and error id unchanged.

# Expand-Archive (Microsoft.PowerShell.Archive, a script module). It extracts entry by entry, so
# an entry past the path limit fails the call with the entries before it already written.
function Expand-Archive {
    [CmdletBinding(DefaultParameterSetName = 'Path')]
    param(
        [Parameter(ParameterSetName = 'Path', Position = 0, Mandatory = $true)][string]$Path,
        [Parameter(ParameterSetName = 'LiteralPath', Mandatory = $true)][Alias('PSPath')][string]$LiteralPath,
        [Parameter(Position = 1)][string]$DestinationPath,
        [switch]$Force,
        [switch]$PassThru)
    $earlier = Find-EarlierModuleCommand 'Expand-Archive'
    if ($null -ne $earlier) { return (& $earlier @PSBoundParameters) }
    $archive = [System.IO.Path]::GetFullPath(@(Get-PathArgument $PSBoundParameters)[0])
    $zip = $null
    try { $zip = [System.IO.Compression.ZipFile]::OpenRead($archive) } catch { }
    if ($null -ne $zip) {
        try {
            $long = $null
            foreach ($e in $zip.Entries) {
                if (-not (Test-WindowsPathLength (Join-Path $DestinationPath $e.FullName) -Directory:($e.Name -eq ''))) { $long = $e; break }
            }
            if ($null -ne $long) {
                foreach ($e in $zip.Entries) {
                    if ($e -eq $long) { break }
                    $out = Join-Path $DestinationPath $e.FullName
                    [void][System.IO.Directory]::CreateDirectory([System.IO.Path]::GetDirectoryName($out))
                    if ($e.Name -ne '') { [System.IO.Compression.ZipFileExtensions]::ExtractToFile($e, $out, $true) }
                }
                $exception = [System.IO.PathTooLongException]::new($script:PathTooLongText)
                $PSCmdlet.WriteError([System.Management.Automation.ErrorRecord]::new($exception, 'ExpandArchiveFileExtractionError', 'WriteError', $long.FullName))
                return
            }
        } finally { $zip.Dispose() }
    }
    try {
        Microsoft.PowerShell.Archive\Expand-Archive @PSBoundParameters -ErrorAction Stop
    } catch {
        $PSCmdlet.WriteError($_)
    }
}

# 5.1 finds a module's function by autoloading, which searches the module folders in the order of
# PSModulePath with its own ($PSHOME\Modules) last: a module earlier on the path that exports the
# name takes the call. PowerShell 7 prefers its own folder, so the fakes of such functions search
# as 5.1 does and hand the call on to the module found; without one, the fake stands in for 5.1's.
function Find-EarlierModuleCommand {
    param([string]$Name)
    $own = [System.IO.Path]::GetFullPath((Join-Path $PSHOME 'Modules')).TrimEnd('/')
    foreach ($folder in @($env:PSModulePath -split [System.IO.Path]::PathSeparator)) {
        if ([string]::IsNullOrEmpty($folder) -or -not [System.IO.Directory]::Exists($folder)) { continue }
        if ([System.IO.Path]::GetFullPath($folder).TrimEnd('/') -eq $own) { continue }
        foreach ($module in @(Microsoft.PowerShell.Core\Get-Module -ListAvailable -Name (Join-Path $folder '*') -ErrorAction SilentlyContinue)) {
            if ($module.ExportedCommands.ContainsKey($Name)) {
                $imported = Microsoft.PowerShell.Core\Import-Module $module.Path -Global -PassThru -Force
                return $imported.ExportedCommands[$Name]
            }
        }
    }
    return $null
}

# Files that another process holds open without sharing (an antivirus scan of a fresh download,
# for one): the machine state's "unreadableFiles". The layer holds each one open itself from the
# moment it sees the file (at its start, after a download), so that every open of it fails as
# on Windows, .NET calls included.
$script:UnreadableHandles = @{}
function Lock-UnreadableFile {
    $machine = Get-FakeMachine
    if (-not $machine.ContainsKey('unreadableFiles') -or $null -eq $machine['unreadableFiles']) { return }
    foreach ($p in @($machine['unreadableFiles'])) {
        if ($script:UnreadableHandles.ContainsKey($p) -or -not [System.IO.File]::Exists($p)) { continue }
        try {
            $script:UnreadableHandles[$p] = [System.IO.File]::Open($p, 'Open', 'Read', 'None')
        } catch [System.IO.IOException] {
            # Held already: by an earlier load of this layer in the same process.
        }
    }
}
Lock-UnreadableFile

# Get-FileHash (a function of Microsoft.PowerShell.Utility in 5.1). An unreadable file: 5.1
# reports it as "FileReadError" with this text.
function Get-FileHash {
    [CmdletBinding(DefaultParameterSetName = 'Path')]
    param(
        [Parameter(ParameterSetName = 'Path', Position = 0, Mandatory = $true)][string[]]$Path,
        [Parameter(ParameterSetName = 'LiteralPath', Mandatory = $true)][Alias('PSPath')][string[]]$LiteralPath,
        [string]$Algorithm = 'SHA256')
    $earlier = Find-EarlierModuleCommand 'Get-FileHash'
    if ($null -ne $earlier) { return (& $earlier @PSBoundParameters) }
    $machine = Get-FakeMachine
    $unreadable = @()
    if ($machine.ContainsKey('unreadableFiles') -and $null -ne $machine['unreadableFiles']) { $unreadable = @($machine['unreadableFiles']) }
    foreach ($p in @(Get-PathArgument $PSBoundParameters)) {
        if ($unreadable -contains $p) {
            $inner = "Exception calling `"OpenRead`" with `"1`" argument(s): `"The process cannot access the file '$p' because it is being used by another process.`""
            $record = [System.Management.Automation.ErrorRecord]::new([System.Exception]::new("Get-FileHash : The file '$p' cannot be read: $inner"), 'FileReadError', 'ReadError', $p)
            $PSCmdlet.WriteError($record)
            continue
        }
        try {
            Microsoft.PowerShell.Utility\Get-FileHash -LiteralPath $p -Algorithm $Algorithm -ErrorAction Stop
        } catch {
            $PSCmdlet.WriteError($_)
        }
    }
}

# ---------------------------------------------------------------------------------------------
# Volumes: Win32_LogicalDisk through Get-CimInstance (Services.ps1 hands the class on). A drive
# is named by its root without the separator, as Windows names it ("C:"); the bench's folders
# all lie on "/". Free space comes from the machine state's "freeSpace" (device id -> bytes),
# else, for "/", from the file system the bench runs on. A drive that Windows does not know
# gives no instance and no error, as the real query does.
function Get-FakeLogicalDisk {
    param([string]$Filter)
    if ($Filter -notmatch "^\s*DeviceID\s*=\s*'((?:[^'\\]|\\.)*)'\s*$") { throw "FakeWindows: unsupported Win32_LogicalDisk filter: $Filter" }
    $device = $Matches[1] -replace '\\(.)', '$1'
    $machine = Get-FakeMachine
    $free = $null
    if ($machine.ContainsKey('freeSpace') -and $null -ne $machine['freeSpace']) {
        $key = Find-Key $machine['freeSpace'] $device
        if ($null -ne $key) { $free = [uint64]$machine['freeSpace'][$key] }
    }
    if ($null -eq $free -and $device -eq '/') { $free = [uint64][System.IO.DriveInfo]::new('/').AvailableFreeSpace }
    if ($null -eq $free) { return }
    [pscustomobject]@{ DeviceID = $device; DriveType = [uint32]3; FreeSpace = $free }
}
