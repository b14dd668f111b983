# Network and web: what PowerShell 5.1 does with the server's answers.
#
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

# The script's web requests go through HttpWebRequest: the bench's time scale divides their
# time-outs as it divides its waits.
if ($script:TimeScale -gt 0) {
    foreach ($property in 'Timeout', 'ReadWriteTimeout') {
        $getter = [scriptblock]::Create('$this.PSBase.' + $property)
        $setter = [scriptblock]::Create('param($value) $this.PSBase.' + $property + ' = [Math]::Max(1000, [int][Math]::Floor($value / ' + $script:TimeScale + '))')
        Update-TypeData -TypeName System.Net.HttpWebRequest -MemberType ScriptProperty -MemberName $property -Value $getter -SecondValue $setter -Force
    }
}

# The running account's own proxy (its Internet Options), which WebRequest.GetSystemWebProxy()
# answers with: "accountProxies" in the machine state, by account (BRINDLECOVE_FAKE_IDENTITY:
# "SYSTEM" for a task's or a deployment tool's run, else "Administrator"), each
# @{ url = 'http://host:port'; bypass = @('host', '.domain') }. Each account has its own; one
# without an entry, LocalSystem as a rule, has none. PowerShell 7 reads the system proxy from the
# process's proxy variables: the layer sets them for the account, and clears whatever the bench's
# own environment held, before the script asks.
foreach ($variable in 'HTTPS_PROXY', 'HTTP_PROXY', 'NO_PROXY', 'ALL_PROXY', 'https_proxy', 'http_proxy', 'no_proxy', 'all_proxy') {
    [Environment]::SetEnvironmentVariable($variable, $null)
}
$script:AccountName = $env:BRINDLECOVE_FAKE_IDENTITY
if ([string]::IsNullOrEmpty($script:AccountName)) { $script:AccountName = 'Administrator' }
if ($script:InitialMachine.ContainsKey('accountProxies') -and $null -ne $script:InitialMachine['accountProxies'] -and
    $script:InitialMachine['accountProxies'].ContainsKey($script:AccountName)) {
    $own = $script:InitialMachine['accountProxies'][$script:AccountName]
    foreach ($variable in 'HTTPS_PROXY', 'HTTP_PROXY', 'https_proxy', 'http_proxy') { [Environment]::SetEnvironmentVariable($variable, [string]$own['url']) }
    if ($own.ContainsKey('bypass') -and @($own['bypass']).Count -gt 0) {
        foreach ($variable in 'NO_PROXY', 'no_proxy') { [Environment]::SetEnvironmentVariable($variable, (@($own['bypass']) -join ',')) }
    }
}
