# ---------------------------------------------------------------------------------------------
# Enrollment and the server's agent API: the forms of tokens and instance ids, the enrollment of
# collectors and Alloy, the configuration's status. Uses the frame, private files, downloads.

function Get-AgentBase {
    param([string]$AgentUrl)
    return $AgentUrl.TrimEnd('/')
}

function Test-TokenForm {
    param([AllowNull()]$Token, [string[]]$Prefixes)
    if ($Token -isnot [string]) {
        return $false
    }
    foreach ($prefix in $Prefixes) {
        if ($Token.Length -gt $prefix.Length -and
            $Token.StartsWith($prefix, [System.StringComparison]::OrdinalIgnoreCase) -and
            $Token.Substring($prefix.Length) -cmatch '^[A-Za-z0-9_-]+\z') {
            return $true
        }
    }
    return $false
}

function Test-InstanceId {
    param([AllowNull()]$InstanceId)
    return ($InstanceId -is [string] -and $InstanceId.Length -gt 0 -and $InstanceId -notmatch "[`r`n]")
}

# A response's body as UTF-8 text, whatever charset the answer names or leaves out.
function Read-ResponseText {
    param([System.Net.WebResponse]$Response)
    $reader = New-Object System.IO.StreamReader($Response.GetResponseStream(), (New-Object System.Text.UTF8Encoding($false)))
    try {
        return $reader.ReadToEnd()
    } finally {
        $reader.Dispose()
    }
}

function Invoke-EnrollRequest {
    param([string]$Kind, $InstallerProfile, [System.Collections.IDictionary]$Body)
    $uri = (Get-AgentBase ([string]$InstallerProfile.agent_url)) + '/agent/v1/' + $Kind + '/enroll'
    # HttpWebRequest rather than Invoke-WebRequest: the token goes to a method of the request,
    # not to a command's parameters, which module logging records; and the request takes the
    # installation's proxy in either PowerShell edition (PowerShell 7's command has its own).
    $request = [System.Net.WebRequest]::Create($uri)
    if ($request -isnot [System.Net.HttpWebRequest]) {
        throw 'The agent URL is not an HTTP URL.'
    }
    $request.Method = 'POST'
    $request.Timeout = 60000
    $request.ReadWriteTimeout = 60000
    $request.UserAgent = 'Brindlecove-Setup/' + $setupVersion
    $request.Accept = 'application/json'
    $request.ContentType = 'application/json'
    $request.Headers.Add('Authorization', 'Bearer ' + [string]$InstallerProfile.enrollment_token)
    # Sent as bytes so that both PowerShell editions put UTF-8 on the wire.
    $bytes = [System.Text.Encoding]::UTF8.GetBytes((ConvertTo-Json -InputObject $Body -Compress))
    $request.ContentLength = $bytes.Length
    try {
        $outgoing = $request.GetRequestStream()
        try {
            $outgoing.Write($bytes, 0, $bytes.Length)
        } finally {
            $outgoing.Dispose()
        }
        $reply = $request.GetResponse()
        try {
            $text = Read-ResponseText $reply
        } finally {
            $reply.Close()
        }
    } catch {
        throw (Get-CallFailure $_.Exception)
    }
    $response = ConvertFrom-JsonText $text
    if ($response -isnot [System.Management.Automation.PSCustomObject]) {
        throw 'Invalid enrollment response.'
    }
    return $response
}

# Enrolls a Telegraf or Vector collector; returns the checked response.
function Invoke-CollectorEnroll {
    param([string]$Kind, $InstallerProfile, [string]$Version)
    $body = [ordered]@{
        hostname = [System.Net.Dns]::GetHostName()
        os = 'windows'
        arch = '__CPU_ARCH__'
    }
    $body[$Kind + '_version'] = $Version
    $response = Invoke-EnrollRequest $Kind $InstallerProfile $body
    $token = $response.token
    $instanceId = $response.instance_id
    if (-not (Test-TokenForm $token $collectorTokenPrefixes) -or -not (Test-InstanceId $instanceId)) {
        throw 'Invalid enrollment response.'
    }
    Add-Secret $token
    return $response
}

# Enrolls Grafana Alloy; returns the checked response.
function Invoke-AlloyEnroll {
    param($InstallerProfile, [string]$Version)
    $body = [ordered]@{
        hostname = [System.Net.Dns]::GetHostName()
        os = 'windows'
        arch = '__CPU_ARCH__'
        alloy_version = $Version
    }
    $response = Invoke-EnrollRequest 'alloy' $InstallerProfile $body
    $token = $response.token
    $instanceId = $response.instance_id
    $bootstrap = $response.bootstrap
    $flags = $response.flags
    $valid = (Test-TokenForm $token @($alloyTokenPrefix)) -and (Test-InstanceId $instanceId) -and
        ($bootstrap -is [string]) -and ([string]$bootstrap).Length -gt 0 -and ($flags -is [array])
    if ($valid) {
        foreach ($flag in $flags) {
            # Explicit ASCII ranges and a case-sensitive match: a culture-aware case-insensitive
            # match lets letters such as U+212A KELVIN SIGN pass for "k".
            if ($flag -isnot [string] -or $flag -cnotmatch '^--[A-Za-z][A-Za-z0-9.-]*(=[A-Za-z0-9._-]+)?\z') {
                $valid = $false
            }
        }
    }
    if (-not $valid) {
        throw 'Invalid enrollment response.'
    }
    Add-Secret $token
    return $response
}

# True for an exception that means the server gave no answer: a network failure or a time-out.
function Test-NoResponse {
    param([System.Exception]$Exception)
    while ($null -ne $Exception) {
        if ($Exception -is [System.Net.WebException] -or
            $Exception -is [System.Net.Sockets.SocketException] -or
            $Exception -is [System.TimeoutException] -or
            $Exception -is [System.OperationCanceledException] -or
            $Exception.GetType().FullName -eq 'System.Net.Http.HttpRequestException') {
            return $true
        }
        $Exception = $Exception.InnerException
    }
    return $false
}

# Probes the configuration endpoint. Returns the HTTP status (0 when there was no response or
# a success other than 200) and the body of an error response, if any. Any other failure (an
# invalid saved URL, a fault in the script) fails the run.
function Get-ConfigStatus {
    param([string]$ConfigUrl, [string]$Token, [string]$UserAgent)
    # HttpWebRequest rather than Invoke-WebRequest: Windows PowerShell 5.1 gives an error's body
    # only when it has a Content-Length, and with every text between < and > removed; the body
    # is read here from the response itself, whatever its transfer encoding. The token goes to
    # a method of the request, not to a command's parameters.
    $request = [System.Net.WebRequest]::Create($ConfigUrl)
    if ($request -isnot [System.Net.HttpWebRequest]) {
        throw 'The saved configuration URL is not an HTTP URL.'
    }
    $request.Method = 'GET'
    $request.Timeout = 20000
    $request.ReadWriteTimeout = 20000
    $request.UserAgent = $UserAgent
    $request.Headers.Add('Authorization', 'Bearer ' + $Token)
    try {
        $response = $request.GetResponse()
    } catch {
        $webError = $_.Exception
        while ($null -ne $webError -and $webError -isnot [System.Net.WebException]) {
            $webError = $webError.InnerException
        }
        if ($null -eq $webError -or $null -eq $webError.Response) {
            if (Test-NoResponse $_.Exception) {
                return @{ Status = 0; Body = $null }
            }
            throw
        }
        $response = $webError.Response
        try {
            # A body that breaks off is no body; the status stands.
            $body = $null
            try {
                $body = Read-ResponseText $response
            } catch {
                $body = $null
            }
            return @{ Status = [int]$response.StatusCode; Body = $body }
        } finally {
            $response.Close()
        }
    }
    try {
        if ([int]$response.StatusCode -eq 200) {
            return @{ Status = 200; Body = $null }
        }
        return @{ Status = 0; Body = $null }
    } finally {
        $response.Close()
    }
}
