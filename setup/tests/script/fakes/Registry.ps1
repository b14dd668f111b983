# The registry under HKLM, kept in the machine state's "registry" section.
#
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
        # "deniedValues": values ("<key>\<name>") whose write the key's access list refuses.
        if ($machine.ContainsKey('deniedValues') -and @($machine['deniedValues']) -contains ($found + '\' + $Name)) {
            throw [System.Security.SecurityException]::new('Requested registry access is not allowed.')
        }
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
