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
    # The script times a download on a Stopwatch: its elapsed time runs as many times faster,
    # so that a transfer of hours on the script's clock takes seconds here.
    $elapsed = [scriptblock]::Create('[TimeSpan]::FromTicks($this.PSBase.Elapsed.Ticks * ' + $script:TimeScale + ')')
    Update-TypeData -TypeName System.Diagnostics.Stopwatch -MemberType ScriptProperty -MemberName Elapsed -Value $elapsed -Force
}
