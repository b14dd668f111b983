# ---------------------------------------------------------------------------------------------
# Extraction: the catalog's digests checked and compared with a file's, folders copied, ZIP
# archives unpacked within their bounds. Uses services and processes (Invoke-FileStep).

function Test-Digest {
    param([AllowNull()]$Algorithm, [AllowNull()]$Digest)
    if ($Algorithm -isnot [string] -or $Digest -isnot [string]) {
        return $false
    }
    switch ($Algorithm) {
        'SHA256' { return ($Digest -cmatch '^[0-9A-Fa-f]{64}\z') }
        'SHA512' { return ($Digest -cmatch '^[0-9A-Fa-f]{128}\z') }
    }
    return $false
}

function Copy-Directory {
    param([string]$Source, [string]$Destination)
    foreach ($item in @(Get-ChildItem -LiteralPath $Source -Recurse -Force)) {
        $relative = $item.FullName.Substring($Source.Length).TrimStart([char]'\', [char]'/')
        $target = Join-Path $Destination $relative
        if ($item.PSIsContainer) {
            New-Item -ItemType Directory -Path $target -Force | Out-Null
        } else {
            Invoke-FileStep $target { Copy-Item -LiteralPath $item.FullName -Destination $target -Force }
        }
    }
}

# A file's digest in hexadecimal, through .NET: Get-FileHash is a module function that a module
# earlier on the module path could answer for. SHA256.Create and SHA512.Create give the
# FIPS-validated implementation where the system requires one (the *Managed classes refuse).
function Get-FileDigest {
    param([string]$Path, [string]$Algorithm)
    switch ($Algorithm) {
        'SHA256' { $hasher = [System.Security.Cryptography.SHA256]::Create() }
        'SHA512' { $hasher = [System.Security.Cryptography.SHA512]::Create() }
        default { throw ('Unknown digest algorithm ' + $Algorithm + '.') }
    }
    try {
        try {
            $stream = [System.IO.File]::Open($Path, [System.IO.FileMode]::Open, [System.IO.FileAccess]::Read, [System.IO.FileShare]::Read)
        } catch {
            $reason = $_.Exception
            if ($reason -is [System.Management.Automation.MethodInvocationException] -and $null -ne $reason.InnerException) {
                $reason = $reason.InnerException
            }
            throw ("The file '" + $Path + "' cannot be read: " + $reason.Message)
        }
        try {
            return [System.BitConverter]::ToString($hasher.ComputeHash($stream)).Replace('-', '')
        } finally {
            $stream.Dispose()
        }
    } finally {
        $hasher.Dispose()
    }
}

# Extracts a ZIP archive into a new folder through .NET: Expand-Archive is a module function that
# a module earlier on the module path could answer for, and 5.1's is slow on thousands of
# entries. powershell.exe keeps .NET Framework's limit on paths, 259 characters for a file and
# 247 for a folder; every entry is checked against it and against the folder's bounds before the
# first one is written, so that a refused archive leaves nothing behind.
function Expand-ZipArchive {
    param([string]$Archive, [string]$Destination)
    Add-Type -AssemblyName System.IO.Compression.FileSystem
    $separator = [System.IO.Path]::DirectorySeparatorChar
    $root = [System.IO.Path]::GetFullPath($Destination).TrimEnd([char]'\', [char]'/')
    try {
        $zip = [System.IO.Compression.ZipFile]::OpenRead($Archive)
    } catch {
        $reason = $_.Exception
        if ($reason -is [System.Management.Automation.MethodInvocationException] -and $null -ne $reason.InnerException) {
            $reason = $reason.InnerException
        }
        throw $reason
    }
    try {
        $plan = New-Object 'System.Collections.Generic.List[object]'
        foreach ($entry in $zip.Entries) {
            $name = $entry.FullName
            $relative = $name.Replace([char]'\', [char]'/').Replace([char]'/', $separator).TrimEnd($separator)
            # Counted segment by segment before any path is resolved: Windows PowerShell's path
            # functions refuse a long path before they would tell where it leads.
            $depth = 0
            $outside = ($relative -eq '' -or [System.IO.Path]::IsPathRooted($relative) -or $relative.Contains(':'))
            foreach ($segment in $relative.Split($separator)) {
                if ($segment -eq '..') {
                    $depth--
                } elseif ($segment -ne '' -and $segment -ne '.') {
                    $depth++
                }
                if ($depth -lt 0) {
                    $outside = $true
                }
            }
            if ($outside) {
                throw ('The archive entry ' + $name + ' points outside its folder.')
            }
            $target = $root + $separator + $relative
            $isFolder = ($entry.Name -eq '')
            $folder = $target
            if (-not $isFolder) {
                $folder = $target.Substring(0, $target.LastIndexOf($separator))
            }
            if ($folder.Length -gt 247) {
                throw ('The archive entry ' + $name + ' needs a folder path of ' + $folder.Length + ' characters; Windows PowerShell allows 247.')
            }
            if ($target.Length -gt 259) {
                throw ('The archive entry ' + $name + ' needs a path of ' + $target.Length + ' characters; Windows PowerShell allows 259.')
            }
            $full = [System.IO.Path]::GetFullPath($target)
            if (-not $full.StartsWith($root + $separator, [System.StringComparison]::OrdinalIgnoreCase)) {
                throw ('The archive entry ' + $name + ' points outside its folder.')
            }
            $plan.Add(@{ Entry = $entry; Path = $full; Folder = $folder; IsFolder = $isFolder })
        }
        $made = New-Object 'System.Collections.Generic.HashSet[string]' ([System.StringComparer]::OrdinalIgnoreCase)
        New-Item -ItemType Directory -Path $root -Force | Out-Null
        foreach ($item in $plan) {
            if ($made.Add($item.Folder)) {
                New-Item -ItemType Directory -Path $item.Folder -Force | Out-Null
            }
            if (-not $item.IsFolder) {
                [System.IO.Compression.ZipFileExtensions]::ExtractToFile($item.Entry, $item.Path, $true)
            }
        }
    } finally {
        $zip.Dispose()
    }
}
