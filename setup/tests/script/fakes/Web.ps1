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

# HttpWebRequest's time-outs as .NET Framework, under Windows PowerShell 5.1, applies them:
# Timeout bounds the wait for the answer, ReadWriteTimeout each read of the answer's body.
# PowerShell 7's HttpWebRequest puts ReadWriteTimeout on the connection's socket, so that it also
# cuts the wait for the answer: a download whose Timeout is the rest of ten minutes would fail
# after its one-minute ReadWriteTimeout on a server that takes longer to answer. Here .NET gets no
# socket time-out and keeps Timeout; the body's reads are bounded by this layer and fail as a
# socket's time-out fails them. PowerShell 7 sends a request's body within GetResponse, under
# Timeout. The bench's time scale divides both time-outs as it divides its waits.
class FakeWebTimeouts {
    static [int]$Scale = 0
    # Each request's and each answer's ReadWriteTimeout, for as long as the object lives.
    static [System.Runtime.CompilerServices.ConditionalWeakTable[object, object]]$ReadWriteTimeouts = [System.Runtime.CompilerServices.ConditionalWeakTable[object, object]]::new()

    static [int] Scaled([int]$Value) {
        if ([FakeWebTimeouts]::Scale -le 0 -or $Value -lt 0) { return $Value }
        return [Math]::Max(1000, [int][Math]::Floor($Value / [FakeWebTimeouts]::Scale))
    }

    static [void] Remember([object]$Target, [int]$Value) {
        [FakeWebTimeouts]::ReadWriteTimeouts.AddOrUpdate($Target, [object]$Value)
    }

    static [int] ReadWriteOf([object]$Target) {
        $value = $null
        if ([FakeWebTimeouts]::ReadWriteTimeouts.TryGetValue($Target, [ref]$value)) { return [int]$value }
        return -1
    }

    static [object] GetTimeout([psobject]$Request) { return $Request.PSBase.Timeout }

    static [void] SetTimeout([psobject]$Request, [object]$Value) {
        $Request.PSBase.Timeout = [FakeWebTimeouts]::Scaled([int]$Value)
        if ([FakeWebTimeouts]::ReadWriteOf($Request.psobject.BaseObject) -eq -1) {
            [FakeWebTimeouts]::SetReadWriteTimeout($Request, $Request.PSBase.ReadWriteTimeout)
        }
    }

    static [object] GetReadWriteTimeout([psobject]$Request) {
        $value = [FakeWebTimeouts]::ReadWriteOf($Request.psobject.BaseObject)
        if ($value -eq -1) { return $Request.PSBase.ReadWriteTimeout }
        return $value
    }

    static [void] SetReadWriteTimeout([psobject]$Request, [object]$Value) {
        # .NET checks the value (and refuses it once the request is sent) as it would.
        $Request.PSBase.ReadWriteTimeout = [int]$Value
        $Request.PSBase.ReadWriteTimeout = [System.Threading.Timeout]::Infinite
        [FakeWebTimeouts]::Remember($Request.psobject.BaseObject, [FakeWebTimeouts]::Scaled([int]$Value))
    }

    # .NET's own answer and errors ("Exception calling "GetResponse" ..."); the answer, and the
    # answer an error carries, keep the request's ReadWriteTimeout for their bodies.
    static [System.Net.WebResponse] GetResponse([psobject]$Request) {
        $readWrite = [int][FakeWebTimeouts]::GetReadWriteTimeout($Request)
        try {
            $response = $Request.PSBase.GetResponse()
        } catch {
            $failure = $_.Exception
            if ($failure.InnerException -is [System.Net.WebException] -and $null -ne $failure.InnerException.Response) {
                [FakeWebTimeouts]::Remember($failure.InnerException.Response, $readWrite)
            }
            throw $failure
        }
        [FakeWebTimeouts]::Remember($response, $readWrite)
        return $response
    }

    static [System.IO.Stream] GetResponseStream([psobject]$Response) {
        try {
            $stream = $Response.PSBase.GetResponseStream()
        } catch {
            throw $_.Exception
        }
        $readWrite = [FakeWebTimeouts]::ReadWriteOf($Response.psobject.BaseObject)
        if ($readWrite -lt 0) { return $stream }
        return [FakeTimedReadStream]::new($stream, $readWrite)
    }
}

# An answer's body whose every read waits at most the ReadWriteTimeout: a read that gets nothing
# in that time closes the connection and fails as a socket's receive time-out does.
class FakeTimedReadStream : System.IO.Stream {
    hidden [System.IO.Stream]$Inner
    hidden [int]$Timeout

    FakeTimedReadStream([System.IO.Stream]$Inner, [int]$Timeout) {
        $this.Inner = $Inner
        $this.Timeout = $Timeout
    }

    [bool] get_CanRead() { return $true }
    [bool] get_CanSeek() { return $false }
    [bool] get_CanWrite() { return $false }
    [long] get_Length() { throw [System.NotSupportedException]::new() }
    [long] get_Position() { throw [System.NotSupportedException]::new() }
    [void] set_Position([long]$Value) { throw [System.NotSupportedException]::new() }
    [long] Seek([long]$Offset, [System.IO.SeekOrigin]$Origin) { throw [System.NotSupportedException]::new() }
    [void] SetLength([long]$Value) { throw [System.NotSupportedException]::new() }
    [void] Write([byte[]]$Buffer, [int]$Offset, [int]$Count) { throw [System.NotSupportedException]::new() }
    [void] Flush() { }

    [int] Read([byte[]]$Buffer, [int]$Offset, [int]$Count) {
        $read = $this.Inner.ReadAsync($Buffer, $Offset, $Count)
        if ([System.Threading.Tasks.Task]::WaitAny([System.Threading.Tasks.Task[]]@($read), $this.Timeout) -lt 0) {
            $this.Inner.Dispose()
            $reason = [System.Net.Sockets.SocketException]::new([int][System.Net.Sockets.SocketError]::TimedOut)
            throw [System.IO.IOException]::new('Unable to read data from the transport connection: ' + $reason.Message + '.', $reason)
        }
        try {
            return $read.GetAwaiter().GetResult()
        } catch {
            # The read's own failure, as the body's stream gives it.
            throw $_.Exception.InnerException
        }
    }
}

[FakeWebTimeouts]::Scale = $script:TimeScale
Update-TypeData -TypeName System.Net.HttpWebRequest -MemberType CodeProperty -MemberName Timeout -Value ([FakeWebTimeouts].GetMethod('GetTimeout')) -SecondValue ([FakeWebTimeouts].GetMethod('SetTimeout')) -Force
Update-TypeData -TypeName System.Net.HttpWebRequest -MemberType CodeProperty -MemberName ReadWriteTimeout -Value ([FakeWebTimeouts].GetMethod('GetReadWriteTimeout')) -SecondValue ([FakeWebTimeouts].GetMethod('SetReadWriteTimeout')) -Force
Update-TypeData -TypeName System.Net.HttpWebRequest -MemberType CodeMethod -MemberName GetResponse -Value ([FakeWebTimeouts].GetMethod('GetResponse')) -Force
Update-TypeData -TypeName System.Net.HttpWebResponse -MemberType CodeMethod -MemberName GetResponseStream -Value ([FakeWebTimeouts].GetMethod('GetResponseStream')) -Force
# The script times a download on a Stopwatch: its elapsed time runs as many times faster, so that
# a transfer of hours on the script's clock takes seconds here.
if ($script:TimeScale -gt 0) {
    $elapsed = [scriptblock]::Create('[TimeSpan]::FromTicks($this.PSBase.Elapsed.Ticks * ' + $script:TimeScale + ')')
    Update-TypeData -TypeName System.Diagnostics.Stopwatch -MemberType ScriptProperty -MemberName Elapsed -Value $elapsed -Force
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
