# A stand-in for the Windows-only commands that the installation script uses, loaded into the
# PowerShell process before the script runs. Every command reads and writes one machine-state
# document, a JSON file named by BRINDLECOVE_FAKE_MACHINE, so that a test can prepare the
# machine, run the script in a fresh process and inspect the machine afterwards.
#
# File-system calls stay real. Registry paths (HKLM:), services, Win32_Service, security
# descriptors (as SDDL), scheduled tasks, event log sources, sc.exe, other native programs and
# the named mutex are fakes. A Windows-only call that this layer does not know fails loudly.

Set-StrictMode -Version Latest

$script:StatePath = $env:BRINDLECOVE_FAKE_MACHINE
if ([string]::IsNullOrEmpty($script:StatePath)) {
    throw 'FakeWindows: BRINDLECOVE_FAKE_MACHINE does not name a machine-state file.'
}

# ---------------------------------------------------------------------------------------------
# Machine state: commands that change it hold the machine lock from reading to saving.

. (Join-Path $PSScriptRoot 'FakeMachineLock.ps1')

function Get-FakeMachine {
    $machine = Get-Content -LiteralPath $script:StatePath -Raw | ConvertFrom-Json -AsHashtable
    foreach ($section in 'services', 'registry', 'security', 'tasks', 'processes', 'programs') {
        if (-not $machine.ContainsKey($section) -or $null -eq $machine[$section]) { $machine[$section] = @{} }
    }
    foreach ($section in 'calls', 'mutexes') {
        if (-not $machine.ContainsKey($section) -or $null -eq $machine[$section]) { $machine[$section] = @() }
    }
    if (-not $machine.ContainsKey('nextProcessId')) { $machine['nextProcessId'] = 4000 }
    return $machine
}

function Save-FakeMachine {
    param([hashtable]$Machine)
    Write-FakeMachineText (ConvertTo-Json -InputObject $Machine -Depth 32)
}

function Find-Key {
    # Windows names are case-insensitive; the JSON document keeps the spelling first used.
    param([hashtable]$Table, [string]$Name)
    foreach ($key in $Table.Keys) {
        if ($key -ieq $Name) { return $key }
    }
    return $null
}

function Add-FakeCall {
    param([hashtable]$Machine, [string]$Command, [object[]]$Arguments, [hashtable]$Extra = @{})
    $call = [ordered]@{ command = $Command; arguments = @($Arguments | ForEach-Object { [string]$_ }) }
    foreach ($k in $Extra.Keys) { $call[$k] = $Extra[$k] }
    $Machine['calls'] = @($Machine['calls']) + @($call)
}

# A compiled cmdlet's error obeys the caller's preference, where a module function's obeys the
# module's: with the caller at "Stop" (the script's setting) it ends the caller's statement.
function Write-CmdletError {
    param($Cmdlet, [System.Management.Automation.ErrorRecord]$Record)
    if (-not $Cmdlet.MyInvocation.BoundParameters.ContainsKey('ErrorAction') -and
        [string]$Cmdlet.SessionState.PSVariable.GetValue('ErrorActionPreference') -eq 'Stop') {
        $Cmdlet.ThrowTerminatingError($Record)
    }
    $Cmdlet.WriteError($Record)
}

function New-FakeProcess {
    param([hashtable]$Machine, [string]$Name, [string]$Path)
    $id = [int]$Machine['nextProcessId']
    $Machine['nextProcessId'] = $id + 1
    $Machine['processes'][[string]$id] = @{ name = $Name; path = $Path; startTime = (Get-Date).ToUniversalTime().ToString('o') }
    return $id
}

# The process's TLS default as the machine's .NET Framework gives it ("securityProtocol", for
# example "Tls, Tls11" where strong cryptography is not switched on); otherwise PowerShell 7's own.
$script:InitialMachine = Get-FakeMachine
if ($script:InitialMachine.ContainsKey('securityProtocol')) {
    [Net.ServicePointManager]::SecurityProtocol = [Net.SecurityProtocolType][string]$script:InitialMachine['securityProtocol']
}

# ---------------------------------------------------------------------------------------------
# Registry

# Join-Path and Split-Path need a drive called HKLM; it maps to an empty folder and is never
# read, because every command below that takes a path sends HKLM: paths to the fake registry.
$script:RegistryDriveRoot = $script:StatePath + '.hklm'
New-Item -ItemType Directory -Path $script:RegistryDriveRoot -Force | Out-Null
New-PSDrive -Name HKLM -PSProvider FileSystem -Root $script:RegistryDriveRoot -Scope Global | Out-Null

function Test-RegistryPath {
    param([string]$Path)
    if ($Path -match '^(HKLM:|Registry::HKEY_LOCAL_MACHINE|Microsoft\.PowerShell\.Core\\Registry::HKEY_LOCAL_MACHINE)') { return $true }
    if ($Path -match '^(HKCU:|HKCR:|HKU:|HKCC:|Registry::|Microsoft\.PowerShell\.Core\\Registry::)') {
        throw "FakeWindows: registry path outside HKLM is not supported: $Path"
    }
    return $false
}

function ConvertTo-RegistryKey {
    param([string]$Path)
    $rest = $Path -replace '^(Microsoft\.PowerShell\.Core\\)?(HKLM:|Registry::HKEY_LOCAL_MACHINE)', ''
    $parts = @($rest -split '[\\/]+' | Where-Object { $_ -ne '' })
    if ($parts.Count -eq 0) { return 'HKLM:' }
    return 'HKLM:\' + ($parts -join '\')
}

function Get-RegistryParent {
    param([string]$Key)
    $index = $Key.LastIndexOf('\')
    if ($index -lt 0) { return $null }
    $parent = $Key.Substring(0, $index)
    if ($parent -eq 'HKLM:') { return 'HKLM:' }
    return $parent
}

function Test-FakeKey {
    param([hashtable]$Machine, [string]$Key)
    if ($Key -eq 'HKLM:' -or $Key -match '^HKLM:\\[^\\]+$') { return $true }   # hives always exist
    return ($null -ne (Find-Key $Machine['registry'] $Key))
}

function Get-FakeKeyValues {
    param([hashtable]$Machine, [string]$Key)
    $found = Find-Key $Machine['registry'] $Key
    if ($null -eq $found) {
        if (Test-FakeKey $Machine $Key) { return @{} }
        throw [System.Management.Automation.ItemNotFoundException]::new("Cannot find path '$Key' because it does not exist.")
    }
    return $Machine['registry'][$found]
}

function Get-FakeSubkeys {
    param([hashtable]$Machine, [string]$Key)
    $prefix = $Key + '\'
    return @($Machine['registry'].Keys | Where-Object { $_.StartsWith($prefix, [StringComparison]::OrdinalIgnoreCase) })
}

function ConvertFrom-FakeValue {
    param($Entry)
    switch ($Entry['type']) {
        'MultiString' { return , [string[]]@($Entry['value']) }
        'DWord' { return [int]$Entry['value'] }
        'QWord' { return [long]$Entry['value'] }
        'Binary' { return , [byte[]]@($Entry['value']) }
        default { return [string]$Entry['value'] }
    }
}

# A registry key as the registry provider hands it out: opened read-only, so that its own
# SetValue is refused as Windows refuses it; OpenSubKey('', $true) gives a handle that may write.
function New-FakeKeyObject {
    param([hashtable]$Machine, [string]$Key, [bool]$Writable = $false)
    $values = Get-FakeKeyValues $Machine $Key
    $object = [pscustomobject]@{
        Name = $Key -replace '^HKLM:', 'HKEY_LOCAL_MACHINE'
        PSPath = 'Microsoft.PowerShell.Core\Registry::' + ($Key -replace '^HKLM:', 'HKEY_LOCAL_MACHINE')
        PSChildName = ($Key -split '\\')[-1]
        PSIsContainer = $true
        Property = [string[]]@($values.Keys)
        SubKeyCount = @(Get-FakeSubkeys $Machine $Key).Count
        ValueCount = $values.Count
    }
    $snapshot = @{}
    foreach ($name in $values.Keys) { $snapshot[$name] = $values[$name] }
    $object | Add-Member -MemberType NoteProperty -Name FakeValues -Value $snapshot
    $object | Add-Member -MemberType ScriptMethod -Name GetValue -Value {
        param($Name, $Default = $null)
        $k = Find-Key $this.FakeValues ([string]$Name)
        if ($null -eq $k) { return $Default }
        return (ConvertFrom-FakeValue $this.FakeValues[$k])
    }
    $object | Add-Member -MemberType ScriptMethod -Name GetValueKind -Value {
        param($Name)
        $k = Find-Key $this.FakeValues ([string]$Name)
        if ($null -eq $k) { throw "FakeWindows: the value '$Name' does not exist." }
        return [string]$this.FakeValues[$k]['type']
    }
    $object | Add-Member -MemberType ScriptMethod -Name GetValueNames -Value { return [string[]]@($this.FakeValues.Keys) }
    $object | Add-Member -MemberType NoteProperty -Name FakeKey -Value $Key
    $object | Add-Member -MemberType NoteProperty -Name FakeWritable -Value $Writable
    $object | Add-Member -MemberType ScriptMethod -Name OpenSubKey -Value {
        param([string]$Name, [bool]$Writable = $false)
        if ($Name -ne '') { throw 'FakeWindows: OpenSubKey is faked only for the key itself (an empty name).' }
        return (New-FakeKeyObject (Get-FakeMachine) $this.FakeKey $Writable)
    }
    $object | Add-Member -MemberType ScriptMethod -Name SetValue -Value {
        param([string]$Name, $Value, $Kind)
        if (-not $this.FakeWritable) { throw [System.UnauthorizedAccessException]::new('Cannot write to the registry key.') }
        $type = ''
        if ($null -ne $Kind) { $type = [string][Microsoft.Win32.RegistryValueKind]$Kind }
        Set-FakeValue -Path $this.FakeKey -Name $Name -Value $Value -Type $type
    }
    $object | Add-Member -MemberType ScriptMethod -Name Close -Value { }
    $object | Add-Member -MemberType ScriptMethod -Name Dispose -Value { }
    return $object
}

function Get-ValueKindFor {
    param($Value)
    if ($Value -is [int] -or $Value -is [uint32]) { return 'DWord' }
    if ($Value -is [long]) { return 'QWord' }
    if ($Value -is [byte[]]) { return 'Binary' }
    if ($Value -is [array]) { return 'MultiString' }
    return 'String'
}

function ConvertTo-FakeValue {
    param($Value, [string]$Type)
    switch ($Type) {
        'MultiString' { return @{ type = $Type; value = [string[]]@($Value) } }
        'DWord' { return @{ type = $Type; value = [int]$Value } }
        'QWord' { return @{ type = $Type; value = [long]$Value } }
        'Binary' { return @{ type = $Type; value = [int[]]@($Value) } }
        'String' { return @{ type = $Type; value = [string]$Value } }
        'ExpandString' { return @{ type = $Type; value = [string]$Value } }
        default { throw "FakeWindows: unsupported registry value type '$Type'." }
    }
}

function Set-FakeValue {
    param([string]$Path, [string]$Name, $Value, [string]$Type, [switch]$New, [switch]$Force)
    Lock-FakeMachine
    try {
        $machine = Get-FakeMachine
        $key = ConvertTo-RegistryKey $Path
        $found = Find-Key $machine['registry'] $key
        if ($null -eq $found) { throw [System.Management.Automation.ItemNotFoundException]::new("Cannot find path '$key' because it does not exist.") }
        $values = $machine['registry'][$found]
        $existing = Find-Key $values $Name
        if ($New -and $null -ne $existing -and -not $Force) { throw "The property already exists: $Name" }
        if ([string]::IsNullOrEmpty($Type)) {
            if ($null -ne $existing) { $Type = $values[$existing]['type'] } else { $Type = Get-ValueKindFor $Value }
        }
        if ($null -ne $existing) { $values.Remove($existing) }
        $values[$Name] = ConvertTo-FakeValue $Value $Type
        Save-FakeMachine $machine
    } finally { Unlock-FakeMachine }
}

# ---------------------------------------------------------------------------------------------
# Path commands: registry paths go to the fake, all others to the real cmdlet.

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
    Microsoft.PowerShell.Management\Test-Path @PSBoundParameters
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
                Write-Error -Exception ([System.Management.Automation.ItemNotFoundException]::new("Cannot find path '$key' because it does not exist.")) -Category ObjectNotFound
                continue
            }
            New-FakeKeyObject $machine $key
        }
        return
    }
    Microsoft.PowerShell.Management\Get-Item @PSBoundParameters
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
    Microsoft.PowerShell.Management\New-Item @PSBoundParameters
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
                        Write-Error -Exception ([System.Management.Automation.ItemNotFoundException]::new("Cannot find path '$key' because it does not exist.")) -Category ObjectNotFound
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
        Microsoft.PowerShell.Management\Remove-Item @PSBoundParameters
    }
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
                    Write-Error -Exception ([System.Management.Automation.PSArgumentException]::new("Property $n does not exist at path $key.")) -Category InvalidArgument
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
    Microsoft.PowerShell.Management\Get-ItemProperty @PSBoundParameters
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
    Microsoft.PowerShell.Management\Get-ItemPropertyValue @PSBoundParameters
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
    Microsoft.PowerShell.Management\Set-ItemProperty @PSBoundParameters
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
    Microsoft.PowerShell.Management\New-ItemProperty @PSBoundParameters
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
                if ($null -eq $k) { Write-Error -Exception ([System.Management.Automation.PSArgumentException]::new("Property $n does not exist.")) -Category InvalidArgument; continue }
                $values.Remove($k)
            }
            Save-FakeMachine $machine
            return
        } finally { Unlock-FakeMachine }
    }
    Microsoft.PowerShell.Management\Remove-ItemProperty @PSBoundParameters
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
    if ($paths.Count -eq 1 -and (Microsoft.PowerShell.Management\Test-Path -LiteralPath $Destination -PathType Leaf)) {
        if (-not $Force) {
            Write-Error -Exception ([System.IO.IOException]::new('Cannot create a file when that file already exists.')) -Category WriteError -ErrorId 'MoveFileInfoItemIOError,Microsoft.PowerShell.Commands.MoveItemCommand'
            return
        }
        $full = [System.IO.Path]::GetFullPath($Destination)
        [System.IO.File]::Delete($full)
        $machine = Get-FakeMachine
        if ($machine.ContainsKey('powerCut') -and [string]$machine['powerCut'] -eq $full) {
            [System.Diagnostics.Process]::GetCurrentProcess().Kill()
        }
    }
    Microsoft.PowerShell.Management\Move-Item @PSBoundParameters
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
# Services

function Get-ServiceImagePath {
    param([hashtable]$Machine, [string]$Name)
    $key = Find-Key $Machine['registry'] ('HKLM:\SYSTEM\CurrentControlSet\Services\' + $Name)
    if ($null -eq $key) { return $null }
    $valueKey = Find-Key $Machine['registry'][$key] 'ImagePath'
    if ($null -eq $valueKey) { return $null }
    return [string]$Machine['registry'][$key][$valueKey]['value']
}

# A service as Get-Service hands it out: a ServiceController with the state of the moment and
# the controller's own Start() and Stop(), which ask the service manager and return at once.
function New-FakeServiceObject {
    param([hashtable]$Machine, [string]$Name)
    $service = $Machine['services'][$Name]
    $object = [pscustomobject]@{
        Name = $Name
        ServiceName = $Name
        DisplayName = [string]$service['displayName']
        Status = [string]$service['status']
        StartType = [string]$service['startType']
    }
    $object | Add-Member -MemberType ScriptMethod -Name Start -Value { Send-FakeServiceControl $this.Name 'Start' }
    $object | Add-Member -MemberType ScriptMethod -Name Stop -Value { Send-FakeServiceControl $this.Name 'Stop' }
    return $object
}

function Resolve-FakeService {
    param([hashtable]$Machine, $Name, $InputObject)
    if ($null -ne $InputObject) { $Name = $InputObject.Name }
    $found = Find-Key $Machine['services'] ([string]$Name)
    if ($null -eq $found) {
        throw [System.InvalidOperationException]::new("Cannot find any service with service name '$Name'.")
    }
    return $found
}

function Get-Service {
    [CmdletBinding()]
    param([Parameter(Position = 0)][string[]]$Name, [string[]]$DisplayName)
    $machine = Get-FakeMachine
    if (-not $Name) {
        foreach ($n in @($machine['services'].Keys)) { New-FakeServiceObject $machine $n }
        return
    }
    foreach ($n in $Name) {
        $found = Find-Key $machine['services'] $n
        if ($null -eq $found) {
            $exception = [System.InvalidOperationException]::new("Cannot find any service with service name '$n'.")
            Write-CmdletError $PSCmdlet ([System.Management.Automation.ErrorRecord]::new($exception, 'NoServiceFoundForGivenName,Microsoft.PowerShell.Commands.GetServiceCommand', 'ObjectNotFound', $n))
            continue
        }
        New-FakeServiceObject $machine $found
    }
}

function New-ServiceControlError {
    param([string]$Text, [int]$Code, [string]$Reason)
    return [System.InvalidOperationException]::new($Text, [System.ComponentModel.Win32Exception]::new($Code, $Reason))
}

# A start or stop control as the service manager answers it (StartService, ControlService):
# InvalidOperationException with the Win32 error inside, as ServiceController raises it. A
# service goes to "startsAs" (default Running) when started and to "stopsAs" (default Stopped)
# when stopped; a pending service accepts no stop (1061).
function Send-FakeServiceControl {
    param([string]$Name, [string]$Control)
    Lock-FakeMachine
    try {
        $machine = Get-FakeMachine
        $found = Resolve-FakeService $machine $Name $null
        $service = $machine['services'][$found]
        $status = [string]$service['status']
        Add-FakeCall $machine ('ServiceController.' + $Control) @($found)
        Save-FakeMachine $machine
        if ($Control -eq 'start') {
            $text = "Cannot start service $found on computer '.'."
            if ($status -ne 'Stopped') { throw (New-ServiceControlError $text 1056 'An instance of the service is already running.') }
            if ($service.ContainsKey('failStart') -and $service['failStart']) { throw (New-ServiceControlError $text 1053 'The service did not respond to the start or control request in a timely fashion.') }
            $next = 'Running'
            if ($service.ContainsKey('startsAs') -and $service['startsAs']) { $next = [string]$service['startsAs'] }
            $service['status'] = $next
            $service['processId'] = New-FakeProcess $machine $found (Get-ServiceImagePath $machine $found)
        } else {
            $text = "Cannot stop $found service on computer '.'."
            if ($status -eq 'Stopped') { throw (New-ServiceControlError $text 1062 'The service has not been started.') }
            if ($status -in 'StartPending', 'StopPending') { throw (New-ServiceControlError $text 1061 'The service cannot accept control messages at this time.') }
            if ($service.ContainsKey('failStop') -and $service['failStop']) { throw (New-ServiceControlError $text 1061 'The service cannot accept control messages at this time.') }
            $next = 'Stopped'
            if ($service.ContainsKey('stopsAs') -and $service['stopsAs']) { $next = [string]$service['stopsAs'] }
            $service['status'] = $next
            if ($next -eq 'Stopped') {
                if ($service.ContainsKey('processId') -and $service['processId']) { $machine['processes'].Remove([string]$service['processId']) }
                $service['processId'] = 0
            }
        }
        Save-FakeMachine $machine
    } finally { Unlock-FakeMachine }
}

# Start-Service, Stop-Service and Restart-Service wait for the end state, asking every two
# seconds and warning "Waiting for service ..." for as long as the service stays pending: on
# Windows for ever. Here the wait ends after BRINDLECOVE_FAKE_PENDING_LIMIT seconds (default
# 10) by ending the process, as a run that never returns would be ended, with a note on
# standard error. A service that ends up in another state than the one waited for fails.
$script:PendingLimit = 10
if (-not [string]::IsNullOrEmpty($env:BRINDLECOVE_FAKE_PENDING_LIMIT)) { $script:PendingLimit = [int]$env:BRINDLECOVE_FAKE_PENDING_LIMIT }
$script:PendingExitCode = 124

function Wait-FakeServiceStatus {
    param($Cmdlet, [string]$Name, [string]$Target, [string]$Pending, [string]$Verb)
    $deadline = [DateTime]::UtcNow.AddSeconds($script:PendingLimit)
    $preference = $Cmdlet.SessionState.PSVariable.GetValue('WarningPreference')
    while ($true) {
        $machine = Get-FakeMachine
        $found = Find-Key $machine['services'] $Name
        $service = $machine['services'][$found]
        $status = [string]$service['status']
        if ($status -eq $Target) { return }
        $label = [string]$service['displayName'] + ' (' + $found + ')'
        if ($status -ne $Pending) {
            $failure = @{ start = "Failed to start service '$label'."; stop = "Failed to stop service '$label'." }
            $record = [System.Management.Automation.ErrorRecord]::new([System.InvalidOperationException]::new($failure[$Verb]), ($Verb.Substring(0, 1).ToUpper() + $Verb.Substring(1) + 'ServiceFailed,Microsoft.PowerShell.Commands.' + $Verb.Substring(0, 1).ToUpper() + $Verb.Substring(1) + 'ServiceCommand'), 'OpenError', $found)
            throw $record
        }
        if ([DateTime]::UtcNow -ge $deadline) {
            [Console]::Error.WriteLine("FakeWindows: $Verb of service '$found' waits for ever while it stays $Pending; the run was ended.")
            [Environment]::Exit($script:PendingExitCode)
        }
        Write-Warning "Waiting for service '$label' to $Verb..." -WarningAction $preference
        Start-Sleep -Milliseconds 2000
    }
}

# The cmdlets' own refusal: "cannot be started/stopped due to the following error".
function Invoke-FakeServiceControl {
    param([string]$Name, [string]$Control)
    try {
        Send-FakeServiceControl $Name $Control
    } catch {
        $exception = $_.Exception
        while ($null -ne $exception -and $exception -isnot [System.InvalidOperationException]) { $exception = $exception.InnerException }
        $win32 = $exception.InnerException
        if ($Control -eq 'start' -and $win32 -is [System.ComponentModel.Win32Exception] -and $win32.NativeErrorCode -eq 1056) { return }
        if ($Control -eq 'stop' -and $win32 -is [System.ComponentModel.Win32Exception] -and $win32.NativeErrorCode -eq 1062) { return }
        $machine = Get-FakeMachine
        $found = Find-Key $machine['services'] $Name
        $label = [string]$machine['services'][$found]['displayName'] + ' (' + $found + ')'
        $words = @{ start = 'started'; stop = 'stopped' }
        throw [System.InvalidOperationException]::new("Service '$label' cannot be $($words[$Control]) due to the following error: $($exception.Message)", $exception)
    }
}

function Stop-Service {
    [CmdletBinding(SupportsShouldProcess = $true)]
    param([Parameter(Position = 0)][string[]]$Name, [Parameter(ValueFromPipeline = $true)]$InputObject, [switch]$Force, [switch]$NoWait, [switch]$PassThru)
    process {
        Lock-FakeMachine
        try {
            $machine = Get-FakeMachine
            $found = Resolve-FakeService $machine $Name $InputObject
            Add-FakeCall $machine 'Stop-Service' @($found) @{ force = [bool]$Force }
            Save-FakeMachine $machine
            $service = $machine['services'][$found]
            if ($service.ContainsKey('slowStop') -and $service['slowStop']) {
                # The cmdlet reports a slow stop on the warning stream, under the caller's preference.
                $preference = $PSCmdlet.SessionState.PSVariable.GetValue('WarningPreference')
                for ($i = 0; $i -lt 2; $i++) {
                    Write-Warning "Waiting for service '$($service['displayName']) ($found)' to stop..." -WarningAction $preference
                }
            }
            # A service on its way down is only waited for.
            if ([string]$service['status'] -ne 'StopPending') { Invoke-FakeServiceControl $found 'stop' }
        } finally { Unlock-FakeMachine }
        if (-not $NoWait) { Wait-FakeServiceStatus $PSCmdlet $found 'Stopped' 'StopPending' 'stop' }
    }
}

function Start-Service {
    [CmdletBinding(SupportsShouldProcess = $true)]
    param([Parameter(Position = 0)][string[]]$Name, [Parameter(ValueFromPipeline = $true)]$InputObject, [switch]$PassThru)
    process {
        Lock-FakeMachine
        try {
            $machine = Get-FakeMachine
            $found = Resolve-FakeService $machine $Name $InputObject
            Add-FakeCall $machine 'Start-Service' @($found)
            Save-FakeMachine $machine
            Invoke-FakeServiceControl $found 'start'
        } finally { Unlock-FakeMachine }
        Wait-FakeServiceStatus $PSCmdlet $found 'Running' 'StartPending' 'start'
    }
}

function Restart-Service {
    [CmdletBinding(SupportsShouldProcess = $true)]
    param([Parameter(Position = 0)][string[]]$Name, [Parameter(ValueFromPipeline = $true)]$InputObject, [switch]$Force, [switch]$PassThru)
    process {
        Stop-Service -Name $Name -InputObject $InputObject -Force:$Force
        Start-Service -Name $Name -InputObject $InputObject
    }
}

function Set-Service {
    [CmdletBinding(SupportsShouldProcess = $true)]
    param([Parameter(Position = 0)][string]$Name, [Parameter(ValueFromPipeline = $true)]$InputObject, [string]$StartupType, [string]$DisplayName, [string]$Status)
    process {
        Lock-FakeMachine
        try {
            $machine = Get-FakeMachine
            $found = Resolve-FakeService $machine $Name $InputObject
            $service = $machine['services'][$found]
            if ($StartupType) { $service['startType'] = $StartupType }
            if ($DisplayName) { $service['displayName'] = $DisplayName }
            if ($Status) { throw 'FakeWindows: Set-Service -Status is not supported.' }
            Add-FakeCall $machine 'Set-Service' @($found)
            Save-FakeMachine $machine
        } finally { Unlock-FakeMachine }
    }
}

function New-Service {
    [CmdletBinding(SupportsShouldProcess = $true)]
    param(
        [Parameter(Position = 0, Mandatory = $true)][string]$Name,
        [Parameter(Position = 1, Mandatory = $true)][string]$BinaryPathName,
        [string]$DisplayName,
        [string]$Description,
        [string]$StartupType = 'Automatic',
        [pscredential]$Credential,
        [string[]]$DependsOn)
    Lock-FakeMachine
    try {
        $machine = Get-FakeMachine
        if ($null -ne (Find-Key $machine['services'] $Name)) {
            throw [System.InvalidOperationException]::new("Service '$Name' cannot be created due to the following error: The specified service already exists.")
        }
        if ($null -ne $Credential) { throw 'FakeWindows: New-Service -Credential is not supported.' }
        if (-not $DisplayName) { $DisplayName = $Name }
        $machine['services'][$Name] = @{ displayName = $DisplayName; status = 'Stopped'; startType = $StartupType; processId = 0; account = 'LocalSystem' }
        $starts = @{ Automatic = 2; Manual = 3; Disabled = 4 }
        $machine['registry']['HKLM:\SYSTEM\CurrentControlSet\Services\' + $Name] = @{
            ImagePath = @{ type = 'ExpandString'; value = $BinaryPathName }
            DisplayName = @{ type = 'String'; value = $DisplayName }
            Start = @{ type = 'DWord'; value = $starts[$StartupType] }
            ObjectName = @{ type = 'String'; value = 'LocalSystem' }
        }
        Add-FakeCall $machine 'New-Service' @($Name, $BinaryPathName)
        Save-FakeMachine $machine
        New-FakeServiceObject $machine $Name
    } finally { Unlock-FakeMachine }
}

function Get-Win32Service {
    param([string]$Filter)
    $machine = Get-FakeMachine
    $names = @($machine['services'].Keys)
    if ($Filter) {
        if ($Filter -notmatch "^\s*Name\s*=\s*'([^']*)'\s*$") { throw "FakeWindows: unsupported Win32_Service filter: $Filter" }
        $names = @($names | Where-Object { $_ -ieq $Matches[1] })
    }
    $states = @{ Running = 'Running'; Stopped = 'Stopped'; StartPending = 'Start Pending'; StopPending = 'Stop Pending'; Paused = 'Paused' }
    $modes = @{ Automatic = 'Auto'; Manual = 'Manual'; Disabled = 'Disabled' }
    foreach ($n in $names) {
        $service = $machine['services'][$n]
        [pscustomobject]@{
            Name = $n
            DisplayName = [string]$service['displayName']
            State = $states[[string]$service['status']]
            StartMode = $modes[[string]$service['startType']]
            ProcessId = [uint32]$service['processId']
            PathName = Get-ServiceImagePath $machine $n
        }
    }
}

function Get-CimInstance {
    [CmdletBinding()]
    param([Parameter(Position = 0)][Alias('Class')][string]$ClassName, [string]$Filter, [string]$Namespace, [string]$Query)
    if ($Query) { throw 'FakeWindows: Get-CimInstance -Query is not supported; use -ClassName with -Filter.' }
    if ($ClassName -ne 'Win32_Service') { throw "FakeWindows: the class $ClassName is not faked." }
    Get-Win32Service -Filter $Filter
}

function Get-WmiObject {
    [CmdletBinding()]
    param([Parameter(Position = 0)][string]$Class, [string]$Filter, [string]$Namespace)
    if ($Class -ne 'Win32_Service') { throw "FakeWindows: the class $Class is not faked." }
    Get-Win32Service -Filter $Filter
}

# ---------------------------------------------------------------------------------------------
# Processes

function Get-Process {
    [CmdletBinding()]
    param([Parameter(Position = 0)][string[]]$Name, [int[]]$Id)
    if (-not $PSBoundParameters.ContainsKey('Id')) { throw 'FakeWindows: Get-Process is faked only with -Id.' }
    $machine = Get-FakeMachine
    foreach ($i in $Id) {
        $process = $null
        if ($machine['processes'].ContainsKey([string]$i)) { $process = $machine['processes'][[string]$i] }
        if ($null -eq $process) {
            Write-Error -Exception ([Microsoft.PowerShell.Commands.ProcessCommandException]::new("Cannot find a process with the process identifier $i.")) -Category ObjectNotFound
            continue
        }
        # A test sets a start time as an age ("ageSeconds"), so that it holds whenever the run looks.
        if ($process.ContainsKey('ageSeconds')) {
            $startTime = (Microsoft.PowerShell.Utility\Get-Date).AddSeconds(-[double]$process['ageSeconds'])
        } else {
            $startTime = [datetime]::Parse([string]$process['startTime'], [Globalization.CultureInfo]::InvariantCulture, [Globalization.DateTimeStyles]::RoundtripKind).ToLocalTime()
        }
        [pscustomobject]@{
            Id = $i
            ProcessName = [string]$process['name']
            Path = [string]$process['path']
            StartTime = $startTime
        }
    }
}

function Stop-Process {
    [CmdletBinding(SupportsShouldProcess = $true)]
    param([Parameter(Position = 0)][int[]]$Id, [Parameter(ValueFromPipeline = $true)]$InputObject, [switch]$Force, [switch]$PassThru)
    process {
        Lock-FakeMachine
        try {
            $machine = Get-FakeMachine
            $ids = $Id
            if ($null -ne $InputObject) { $ids = @($InputObject.Id) }
            foreach ($i in $ids) {
                if (-not $machine['processes'].ContainsKey([string]$i)) {
                    Save-FakeMachine $machine
                    throw [Microsoft.PowerShell.Commands.ProcessCommandException]::new("Cannot find a process with the process identifier $i.")
                }
                $machine['processes'].Remove([string]$i)
                Add-FakeCall $machine 'Stop-Process' @($i) @{ force = [bool]$Force }
                foreach ($name in @($machine['services'].Keys)) {
                    $service = $machine['services'][$name]
                    if ([int]$service['processId'] -eq $i) { $service['status'] = 'Stopped'; $service['processId'] = 0 }
                }
            }
            Save-FakeMachine $machine
        } finally { Unlock-FakeMachine }
    }
}

# Programs are described in the machine state under "programs", by file name or full path:
# exitCode, stdout and stderr lines, the environment variables to record with each call, and
# effects (services and registry keys that appear when the program runs). Their output comes
# from a real process, so the native-command behaviour of PowerShell is the real one.
function Find-FakeProgram {
    param([hashtable]$Machine, [string]$Command)
    $leaf = ($Command -split '[\\/]')[-1]
    foreach ($candidate in $Command, $leaf) {
        $found = Find-Key $Machine['programs'] $candidate
        if ($null -ne $found) { return $found }
    }
    throw "FakeWindows: no fake is described for the program $Command."
}

function Invoke-FakeEffects {
    param([hashtable]$Machine, [hashtable]$Program, [object[]]$Arguments = @())
    if (-not $Program.ContainsKey('effects') -or $null -eq $Program['effects']) { return }
    $effects = $Program['effects']
    # Files the program writes: full path -> text.
    if ($effects.ContainsKey('files')) {
        foreach ($path in $effects['files'].Keys) {
            Microsoft.PowerShell.Management\New-Item -ItemType Directory -Path ([System.IO.Path]::GetDirectoryName($path)) -Force | Out-Null
            [System.IO.File]::WriteAllText($path, [string]$effects['files'][$path])
        }
    }
    # A file written to the path that follows an option: option -> text.
    if ($effects.ContainsKey('writeAfter')) {
        foreach ($option in $effects['writeAfter'].Keys) {
            $index = [Array]::IndexOf([string[]]@($Arguments), [string]$option)
            if ($index -ge 0 -and $index + 1 -lt $Arguments.Count) {
                [System.IO.File]::WriteAllText([string]$Arguments[$index + 1], [string]$effects['writeAfter'][$option])
            }
        }
    }
    # Files and folders the program deletes (a folder with everything in it).
    if ($effects.ContainsKey('removePaths')) {
        foreach ($path in $effects['removePaths']) {
            if (Microsoft.PowerShell.Management\Test-Path -LiteralPath $path) {
                Microsoft.PowerShell.Management\Remove-Item -LiteralPath $path -Recurse -Force
            }
        }
    }
    if ($effects.ContainsKey('removeRegistry')) {
        foreach ($key in $effects['removeRegistry']) {
            foreach ($found in @($Machine['registry'].Keys | Where-Object { $_ -ieq $key -or $_.StartsWith($key + '\', [StringComparison]::OrdinalIgnoreCase) })) {
                $Machine['registry'].Remove($found)
            }
        }
    }
    if ($effects.ContainsKey('services')) {
        foreach ($name in $effects['services'].Keys) { $Machine['services'][$name] = $effects['services'][$name] }
    }
    if ($effects.ContainsKey('registry')) {
        foreach ($key in $effects['registry'].Keys) { $Machine['registry'][$key] = $effects['registry'][$key] }
    }
    if ($effects.ContainsKey('removeServices')) {
        foreach ($name in $effects['removeServices']) {
            $found = Find-Key $Machine['services'] $name
            if ($null -ne $found) { $Machine['services'].Remove($found) }
        }
    }
}

function Invoke-FakeProgram {
    param([string]$Command, [object[]]$Arguments, [string]$Via = 'call')
    Lock-FakeMachine
    try {
        $machine = Get-FakeMachine
        # A program named by its path runs only when that file is there, as on Windows.
        if ([System.IO.Path]::IsPathRooted($Command) -and -not (Microsoft.PowerShell.Management\Test-Path -LiteralPath $Command -PathType Leaf)) {
            if ($Via -eq 'Start-Process') { throw [System.InvalidOperationException]::new('This command cannot be run due to the error: The system cannot find the file specified.') }
            throw [System.Management.Automation.CommandNotFoundException]::new("The term '$Command' is not recognized as the name of a cmdlet, function, script file, or operable program.")
        }
        $name = Find-FakeProgram $machine $Command
        $program = $machine['programs'][$name]
        # A program may behave by its first argument (install, uninstall): "verbs" -> word -> settings.
        if ($program.ContainsKey('verbs') -and @($Arguments).Count -gt 0) {
            $verb = Find-Key $program['verbs'] ([string]@($Arguments)[0])
            if ($null -ne $verb) {
                $merged = @{}
                foreach ($k in $program.Keys) { if ($k -ne 'verbs') { $merged[$k] = $program[$k] } }
                foreach ($k in $program['verbs'][$verb].Keys) { $merged[$k] = $program['verbs'][$verb][$k] }
                $program = $merged
            }
        }
        $environment = @{}
        if ($program.ContainsKey('recordEnvironment')) {
            foreach ($variable in $program['recordEnvironment']) {
                $environment[$variable] = [Environment]::GetEnvironmentVariable($variable)
            }
        }
        Add-FakeCall $machine $Command $Arguments @{ via = $Via; environment = $environment }
        Invoke-FakeEffects $machine $program $Arguments
        Save-FakeMachine $machine
        $shell = ''
        if ($program.ContainsKey('stdout')) { foreach ($line in $program['stdout']) { $shell += "printf '%s\n' '" + ($line -replace "'", "'\''") + "'; " } }
        if ($program.ContainsKey('stderr')) { foreach ($line in $program['stderr']) { $shell += "printf '%s\n' '" + ($line -replace "'", "'\''") + "' >&2; " } }
        $code = 0
        if ($program.ContainsKey('exitCode')) { $code = [int]$program['exitCode'] }
        return @{ Shell = $shell + 'exit ' + [Math]::Min([Math]::Abs($code), 255); ExitCode = $code }
    } finally { Unlock-FakeMachine }
}

function Invoke-FakeSc {
    param([object[]]$Arguments)
    Lock-FakeMachine
    try {
        $machine = Get-FakeMachine
        Add-FakeCall $machine 'sc.exe' $Arguments
        $verb = [string]$Arguments[0]
        $name = [string]$Arguments[1]
        $found = Find-Key $machine['services'] $name
        if ($null -eq $found) {
            Save-FakeMachine $machine
            return @{ Shell = "printf '%s\n' '[SC] OpenService FAILED 1060:' '' 'The specified service does not exist as an installed service.' ''; exit 1"; ExitCode = 1060 }
        }
        $service = $machine['services'][$found]
        switch ($verb) {
            'failure' {
                $settings = @{}
                for ($i = 2; $i + 1 -lt $Arguments.Count; $i += 2) { $settings[([string]$Arguments[$i]).TrimEnd('=')] = [string]$Arguments[$i + 1] }
                $service['failureActions'] = $settings
                $reply = '[SC] ChangeServiceConfig2 SUCCESS'
            }
            'failureflag' {
                $service['failureFlag'] = [int]$Arguments[2]
                $reply = '[SC] ChangeServiceConfig2 SUCCESS'
            }
            'delete' {
                # A service can be scripted to refuse deletion, as one still held open does.
                if ($service.ContainsKey('failDelete') -and $service['failDelete']) {
                    Save-FakeMachine $machine
                    return @{ Shell = "printf '%s\n' '[SC] DeleteService FAILED 1072:' '' 'The specified service has been marked for deletion.' ''; exit 1"; ExitCode = 1072 }
                }
                $machine['services'].Remove($found)
                $key = Find-Key $machine['registry'] ('HKLM:\SYSTEM\CurrentControlSet\Services\' + $found)
                if ($null -ne $key) {
                    foreach ($sub in Get-FakeSubkeys $machine $key) { $machine['registry'].Remove($sub) }
                    $machine['registry'].Remove($key)
                }
                $reply = '[SC] DeleteService SUCCESS'
            }
            default { throw "FakeWindows: sc.exe $verb is not faked." }
        }
        Save-FakeMachine $machine
        return @{ Shell = "printf '%s\n' '$reply'; exit 0"; ExitCode = 0 }
    } finally { Unlock-FakeMachine }
}

# Native programs are looked up before PowerShell searches for them, so that "& sc.exe ..." and
# "& 'C:\...\agent.exe' ..." reach the fakes; an unknown program fails loudly.
$script:FakeSc = ${function:Invoke-FakeSc}
$script:FakeProgram = ${function:Invoke-FakeProgram}
$ExecutionContext.InvokeCommand.PreCommandLookupAction = {
    param([string]$CommandName, [System.Management.Automation.CommandLookupEventArgs]$EventArgs)
    if ($CommandName -notlike '*.exe') { return }
    $commandName = $CommandName
    $fakeSc = $script:FakeSc
    $fakeProgram = $script:FakeProgram
    # The closure loses this module's scope, so it carries the two functions with it.
    $EventArgs.CommandScriptBlock = {
        if ($commandName -ieq 'sc.exe') {
            $run = & $fakeSc -Arguments $args
        } else {
            $run = & $fakeProgram -Command $commandName -Arguments $args
        }
        & /bin/sh -c $run.Shell
        # Windows exit codes are 32 bits wide; a shell's are not.
        $global:LASTEXITCODE = $run.ExitCode
    }.GetNewClosure()
    $EventArgs.StopSearch = $true
}

function Start-Process {
    [CmdletBinding()]
    param(
        [Parameter(Position = 0, Mandatory = $true)][Alias('PSPath', 'Path')][string]$FilePath,
        [Parameter(Position = 1)][string[]]$ArgumentList,
        [switch]$Wait,
        [switch]$PassThru,
        [switch]$NoNewWindow,
        [string]$WorkingDirectory,
        [string]$WindowStyle,
        [string]$Verb)
    $run = Invoke-FakeProgram -Command $FilePath -Arguments @($ArgumentList) -Via 'Start-Process'
    & /bin/sh -c $run.Shell | Out-Null
    if ($PassThru) {
        return [pscustomobject]@{ Id = 0; ExitCode = $run.ExitCode; HasExited = $true }
    }
}

# ---------------------------------------------------------------------------------------------
# Functions of Windows PowerShell 5.1 modules that PowerShell 7 has as compiled cmdlets or as
# modules of another make. A module's functions do not see the script's error preference, so
# their failures are non-terminating unless the call itself says -ErrorAction Stop; the real
# command runs, and its error comes back that way, message and error id unchanged.

# Expand-Archive (Microsoft.PowerShell.Archive, a script module).
function Expand-Archive {
    [CmdletBinding(DefaultParameterSetName = 'Path')]
    param(
        [Parameter(ParameterSetName = 'Path', Position = 0, Mandatory = $true)][string]$Path,
        [Parameter(ParameterSetName = 'LiteralPath', Mandatory = $true)][Alias('PSPath')][string]$LiteralPath,
        [Parameter(Position = 1)][string]$DestinationPath,
        [switch]$Force,
        [switch]$PassThru)
    try {
        Microsoft.PowerShell.Archive\Expand-Archive @PSBoundParameters -ErrorAction Stop
    } catch {
        $PSCmdlet.WriteError($_)
    }
}

# Get-FileHash (a function of Microsoft.PowerShell.Utility in 5.1). A file that another process
# holds open (an antivirus scan of a fresh download, for one) is listed by the test in the
# machine state's "unreadableFiles"; 5.1 reports it as "FileReadError" with this text.
function Get-FileHash {
    [CmdletBinding(DefaultParameterSetName = 'Path')]
    param(
        [Parameter(ParameterSetName = 'Path', Position = 0, Mandatory = $true)][string[]]$Path,
        [Parameter(ParameterSetName = 'LiteralPath', Mandatory = $true)][Alias('PSPath')][string[]]$LiteralPath,
        [string]$Algorithm = 'SHA256')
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
# Event log sources, kept where Windows keeps them: a key per source under its log.

function New-EventLog {
    [CmdletBinding()]
    param([Parameter(Mandatory = $true)][string]$LogName, [Parameter(Mandatory = $true)][string[]]$Source)
    Lock-FakeMachine
    try {
        $machine = Get-FakeMachine
        foreach ($s in $Source) {
            foreach ($key in @($machine['registry'].Keys)) {
                if ($key -imatch '^HKLM:\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\[^\\]+\\(.+)$' -and $Matches[1] -ieq $s) {
                    throw "The `"$s`" source is already registered on the `"localhost`" computer."
                }
            }
            $machine['registry']["HKLM:\SYSTEM\CurrentControlSet\Services\EventLog\$LogName\$s"] = @{ EventMessageFile = @{ type = 'ExpandString'; value = '%SystemRoot%\Microsoft.NET\Framework64\v4.0.30319\EventLogMessages.dll' } }
        }
        Save-FakeMachine $machine
    } finally { Unlock-FakeMachine }
}

function Remove-EventLog {
    [CmdletBinding(SupportsShouldProcess = $true)]
    param([string[]]$Source, [string[]]$LogName)
    if ($LogName) { throw 'FakeWindows: Remove-EventLog -LogName is not faked.' }
    Lock-FakeMachine
    try {
        $machine = Get-FakeMachine
        foreach ($s in $Source) {
            $removed = $false
            foreach ($key in @($machine['registry'].Keys)) {
                if ($key -imatch '^HKLM:\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\[^\\]+\\(.+)$' -and $Matches[1] -ieq $s) {
                    $machine['registry'].Remove($key)
                    $removed = $true
                }
            }
            if (-not $removed) { throw "The source '$s' does not exist." }
        }
        Save-FakeMachine $machine
    } finally { Unlock-FakeMachine }
}

# ---------------------------------------------------------------------------------------------
# Scheduled tasks

. (Join-Path $PSScriptRoot 'FakeScheduledTasks.ps1')

# ---------------------------------------------------------------------------------------------
# JSON as Windows PowerShell 5.1 parses it: a parse error quotes the whole input text ("Invalid
# JSON primitive: ..."), which PowerShell 7's does not, and a top-level array comes out as one
# object rather than element by element.

function ConvertFrom-Json {
    [CmdletBinding()]
    param(
        [Parameter(Mandatory = $true, Position = 0, ValueFromPipeline = $true)][AllowEmptyString()][string]$InputObject,
        [switch]$AsHashtable,
        [int]$Depth = 1024,
        [switch]$NoEnumerate)
    begin { $parts = [System.Collections.Generic.List[string]]::new() }
    process { $parts.Add($InputObject) }
    end {
        $text = $parts -join "`n"
        $options = @{ AsHashtable = $AsHashtable; Depth = $Depth; NoEnumerate = $true }
        try {
            $result = Microsoft.PowerShell.Utility\ConvertFrom-Json -InputObject $text @options -ErrorAction Stop
        } catch {
            throw [System.ArgumentException]::new('Invalid JSON primitive: ' + $text + '.')
        }
        return , $result
    }
}

# ---------------------------------------------------------------------------------------------
# The per-agent lock. The requested name is recorded; the real mutex gets a name of this test
# machine's own, so that benches running side by side never share a lock. The script gets it
# through a holder with the mutex's own methods: a wait with a time-out is recorded (name and
# time-out, before it starts, so that a test sees who waits) and lasts its time divided by the
# bench's time scale. Exceptions (an abandoned mutex, for one) come from the mutex unchanged.

function Add-FakeLockWait {
    param([string]$Name, [int]$Milliseconds)
    Lock-FakeMachine
    try {
        $machine = Get-FakeMachine
        if (-not $machine.ContainsKey('lockWaits') -or $null -eq $machine['lockWaits']) { $machine['lockWaits'] = @() }
        $machine['lockWaits'] = @($machine['lockWaits']) + @([ordered]@{ name = $Name; milliseconds = $Milliseconds })
        Save-FakeMachine $machine
    } finally { Unlock-FakeMachine }
}

function Get-FakeTimeScale { return [Math]::Max(1, $script:TimeScale) }

class FakeMutex {
    hidden [System.Threading.Mutex]$Mutex
    hidden [string]$Name
    FakeMutex([System.Threading.Mutex]$mutex, [string]$name) { $this.Mutex = $mutex; $this.Name = $name }
    [bool] WaitOne([int]$millisecondsTimeout) {
        $wait = $millisecondsTimeout
        if ($wait -gt 0) {
            Add-FakeLockWait $this.Name $wait
            $wait = [Math]::Max(1, [int][Math]::Floor($wait / (Get-FakeTimeScale)))
        }
        return $this.Mutex.WaitOne($wait)
    }
    [void] ReleaseMutex() { $this.Mutex.ReleaseMutex() }
    [void] Dispose() { $this.Mutex.Dispose() }
}

# Each mutex's access list is kept in the machine state ("mutexSecurity", name -> SDDL) while
# the mutex exists, and each open is checked against it for the account that the run stands for: BRINDLECOVE_FAKE_IDENTITY
# "SYSTEM" (a scheduled task's run) or, by default, an elevated administrator. A mutex created
# without an access list gets the creator's default: for SYSTEM full access for itself and only
# read and synchronize for Administrators, which is no right to open it for use. Opening asks
# for full access, as .NET's Mutex constructors do; a refusal fails as New-Object reports it.
$script:Identities = @{
    SYSTEM = @{ Sids = @('SY', 'BA'); DefaultDacl = 'D:(A;;GA;;;SY)(A;;GRGX;;;BA)' }
    Administrator = @{ Sids = @('BA'); DefaultDacl = 'D:(A;;GA;;;BA)(A;;GA;;;SY)' }
}

function Get-FakeIdentity {
    $name = $env:BRINDLECOVE_FAKE_IDENTITY
    if ([string]::IsNullOrEmpty($name)) { $name = 'Administrator' }
    if (-not $script:Identities.ContainsKey($name)) { throw "FakeWindows: unknown identity $name." }
    return $script:Identities[$name]
}

# Full access for one of the SIDs (an allow entry with GA or every specific mutex right).
function Test-FakeMutexAccess {
    param([string]$Sddl, [string[]]$Sids)
    foreach ($m in [regex]::Matches($Sddl, '\(A;[^;]*;([^;]*);[^;]*;[^;]*;([^)]*)\)')) {
        $rights = $m.Groups[1].Value
        if ($Sids -contains $m.Groups[2].Value -and ($rights -ieq 'GA' -or $rights -ieq '0x1F0001')) { return $true }
    }
    return $false
}

# MutexSecurity kept as SDDL (the real one is Windows-only in PowerShell 7).
function New-FakeMutexSecurity {
    $object = [pscustomobject]@{ FakeSddl = 'D:' }
    $object | Add-Member -MemberType ScriptMethod -Name SetSecurityDescriptorSddlForm -Value { param([string]$Sddl, $Sections = 'All') $this.FakeSddl = $Sddl }
    $object | Add-Member -MemberType ScriptMethod -Name GetSecurityDescriptorSddlForm -Value { param($Sections = 'All') return $this.FakeSddl }
    $object.PSObject.TypeNames.Insert(0, 'System.Security.AccessControl.MutexSecurity')
    return $object
}

function New-Object {
    [CmdletBinding()]
    param(
        [Parameter(Position = 0)][string]$TypeName,
        [Parameter(Position = 1)][Alias('Args')][object[]]$ArgumentList,
        [string]$ComObject,
        [hashtable]$Property,
        [switch]$Strict)
    if ($ComObject) { throw "FakeWindows: COM object $ComObject is not faked." }
    if ($TypeName -in 'System.Security.AccessControl.MutexSecurity', 'Security.AccessControl.MutexSecurity') {
        if ($null -ne $ArgumentList -and @($ArgumentList).Count -ne 0) { throw 'FakeWindows: MutexSecurity is faked only without arguments.' }
        return (New-FakeMutexSecurity)
    }
    if ($TypeName -in 'System.Threading.Mutex', 'Threading.Mutex') {
        # (initiallyOwned, name), or .NET Framework's (initiallyOwned, name, [ref] createdNew, security).
        $arguments = @($ArgumentList)
        if ($arguments.Count -notin 2, 4) { throw 'FakeWindows: the mutex is faked only as (initiallyOwned, name[, createdNew, security]).' }
        $name = [string]$arguments[1]
        $identity = Get-FakeIdentity
        $dacl = $identity.DefaultDacl
        if ($arguments.Count -eq 4) {
            if ($arguments[2] -isnot [ref]) { throw 'FakeWindows: createdNew must be passed as [ref].' }
            if ($null -eq $arguments[3] -or $null -eq $arguments[3].PSObject.Properties['FakeSddl']) { throw 'FakeWindows: the mutex security must come from New-Object MutexSecurity.' }
            $dacl = [string]$arguments[3].FakeSddl
        }
        Lock-FakeMachine
        try {
            $machine = Get-FakeMachine
            $machine['mutexes'] = @($machine['mutexes']) + @([ordered]@{ name = $name; initiallyOwned = [bool]$arguments[0] })
            if (-not $machine.ContainsKey('mutexSecurity') -or $null -eq $machine['mutexSecurity']) { $machine['mutexSecurity'] = @{} }
            Save-FakeMachine $machine
            if ($name -notmatch '^(Global|Local)\\(.+)$') { throw "FakeWindows: unexpected mutex name $name." }
            $isolated = $Matches[1] + '\' + ($env:BRINDLECOVE_FAKE_LOCK_PREFIX) + $Matches[2]
            $existing = $null
            if ([System.Threading.Mutex]::TryOpenExisting($isolated, [ref]$existing)) {
                $existing.Dispose()
                $recorded = $machine['mutexSecurity'][$name]
                if ($null -ne $recorded -and -not (Test-FakeMutexAccess ([string]$recorded) $identity.Sids)) {
                    $denied = [System.UnauthorizedAccessException]::new("Access to the path '$name' is denied.")
                    $exception = [System.Management.Automation.MethodInvocationException]::new("Exception calling `".ctor`" with `"$($arguments.Count)`" argument(s): `"$($denied.Message)`"", $denied)
                    $PSCmdlet.ThrowTerminatingError([System.Management.Automation.ErrorRecord]::new($exception, 'ConstructorInvokedThrowException,Microsoft.PowerShell.Commands.NewObjectCommand', 'InvalidOperation', $null))
                }
            }
            $createdNew = $false
            $mutex = [System.Threading.Mutex]::new([bool]$arguments[0], $isolated, [ref]$createdNew)
            if ($createdNew) {
                $machine['mutexSecurity'][$name] = $dacl
                Save-FakeMachine $machine
            }
            if ($arguments.Count -eq 4) { $arguments[2].Value = $createdNew }
            return [FakeMutex]::new($mutex, $name)
        } finally { Unlock-FakeMachine }
    }
    Microsoft.PowerShell.Utility\New-Object @PSBoundParameters
}

# ---------------------------------------------------------------------------------------------
# Bench time. BRINDLECOVE_BENCH_TIME_SCALE (set by a test, never by the product) divides the wait
# for the per-agent lock (above) and every HTTP time-out of the script, so that a server slower
# than each of them is tried in seconds. Without it every time-out stays as the script sets it.

$script:TimeScale = 0
if (-not [string]::IsNullOrEmpty($env:BRINDLECOVE_BENCH_TIME_SCALE)) {
    $script:TimeScale = [int]$env:BRINDLECOVE_BENCH_TIME_SCALE
    if ($script:TimeScale -lt 1) { throw 'FakeWindows: BRINDLECOVE_BENCH_TIME_SCALE must be a whole number of 1 or more.' }
}

# Web requests made directly through HttpWebRequest get the same scaled time-outs.
if ($script:TimeScale -gt 0) {
    foreach ($property in 'Timeout', 'ReadWriteTimeout') {
        $getter = [scriptblock]::Create('$this.PSBase.' + $property)
        $setter = [scriptblock]::Create('param($value) $this.PSBase.' + $property + ' = [Math]::Max(1000, [int][Math]::Floor($value / ' + $script:TimeScale + '))')
        Update-TypeData -TypeName System.Net.HttpWebRequest -MemberType ScriptProperty -MemberName $property -Value $getter -SecondValue $setter -Force
    }
}

# Windows PowerShell 5.1 fills ErrorDetails of an error response only when the response has a
# Content-Length, and removes every text between < and > from it; PowerShell 7 keeps the body.
function Invoke-WebRequest {
    [CmdletBinding()]
    param(
        [Parameter(Mandatory = $true, Position = 0)][uri]$Uri,
        [string]$Method,
        [System.Collections.IDictionary]$Headers,
        [string]$ContentType,
        [object]$Body,
        [string]$UserAgent,
        [string]$OutFile,
        [switch]$UseBasicParsing,
        [int]$TimeoutSec)
    $forward = @{}
    foreach ($key in $PSBoundParameters.Keys) { $forward[$key] = $PSBoundParameters[$key] }
    if ($PSBoundParameters.ContainsKey('TimeoutSec') -and $script:TimeScale -gt 0) {
        $forward['TimeoutSec'] = [Math]::Max(1, [int][Math]::Floor($TimeoutSec / $script:TimeScale))
    }
    try {
        Microsoft.PowerShell.Utility\Invoke-WebRequest @forward -ErrorAction Stop
    } catch {
        # The caller sees the cmdlet's own error record (its exception and response), with the
        # details that 5.1 would give.
        $record = $_
        $response = $null
        if ($null -ne $record.Exception.PSObject.Properties['Response']) { $response = $record.Exception.Response }
        if ($null -ne $response -and $null -ne $response.PSObject.Properties['Content'] -and $null -ne $response.Content) {
            $details = $null
            if ($null -ne $response.Content.Headers.ContentLength -and $null -ne $record.ErrorDetails) {
                # PowerShell 7 gives a JSON body re-indented with < and > escaped; 5.1 had the text.
                $text = $record.ErrorDetails.Message
                try {
                    $text = Microsoft.PowerShell.Utility\ConvertTo-Json -InputObject (Microsoft.PowerShell.Utility\ConvertFrom-Json -InputObject $text -NoEnumerate) -Depth 32 -Compress -EscapeHandling Default
                } catch {
                }
                $details = [System.Management.Automation.ErrorDetails]::new(($text -replace '<[^>]*>', ''))
            }
            $record.ErrorDetails = $details
        }
        $PSCmdlet.ThrowTerminatingError($record)
    }
}

Export-ModuleMember -Function @(
    'Test-Path', 'Get-Item', 'New-Item', 'Remove-Item', 'Move-Item', 'Get-ItemProperty', 'Get-ItemPropertyValue',
    'Set-ItemProperty', 'New-ItemProperty', 'Remove-ItemProperty', 'Get-Acl', 'Set-Acl',
    'Get-Service', 'Stop-Service', 'Start-Service', 'Restart-Service', 'Set-Service', 'New-Service',
    'Get-CimInstance', 'Get-WmiObject', 'Get-Process', 'Stop-Process', 'Start-Process',
    'New-EventLog', 'Remove-EventLog',
    'New-ScheduledTaskAction', 'New-ScheduledTaskTrigger', 'New-ScheduledTaskPrincipal',
    'New-ScheduledTaskSettingsSet', 'Register-ScheduledTask', 'Unregister-ScheduledTask', 'Get-ScheduledTask',
    'Expand-Archive', 'Get-FileHash', 'ConvertFrom-Json', 'New-Object', 'Invoke-WebRequest')
