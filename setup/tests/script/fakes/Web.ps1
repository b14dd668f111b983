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
        if ($OutFile) { Lock-UnreadableFile }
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
